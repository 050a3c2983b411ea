// The test programs' precompiled header: the common one plus the test framework.
#pragma once

#include "Common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
