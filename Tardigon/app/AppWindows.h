#pragma once

// The windows the delegate opens besides the main window.

#include "ui/guide/AutomationGuideWindowController.h"
#include "ui/minimonitor/MiniMonitorController.h"
#include "ui/onboarding/OnboardingWindowController.h"
#include "ui/requests/RequestInspectorWindowController.h"
#include "ui/statusmenu/StatusMenuController.h"
