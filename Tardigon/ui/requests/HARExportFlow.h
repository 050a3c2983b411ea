#pragma once

// The one HAR save flow, used by the request inspector and the main window: it records the
// analytics event, beeps for an empty list, asks for a file and writes the document atomically,
// with one alert when that fails.

#include "requests/RequestEvent.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tardigon {

// `title` begins the proposed file name. With a window the dialog is modal to it, else to the
// application. Returns at once with a window; the file is written off the main thread.
void exportRequestsAsHAR(const std::vector<RequestEvent>& requests, const QString& title,
                         QWidget* window);

// The document's creator version: the bundle's version, else "1.0".
std::string harCreatorVersion();

// Writes the HAR document for `requests` to `path` (built before the file is touched), on a
// serial queue; `done` runs on the main queue with the error text, or nothing on success.
void writeHARFile(const std::vector<RequestEvent>& requests, const std::string& path,
                  std::function<void(std::optional<std::string> error)> done);

} // namespace tardigon
