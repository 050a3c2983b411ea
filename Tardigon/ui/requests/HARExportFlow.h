#pragma once

// The one HAR save flow, used by the request inspector and the main window: it records the
// analytics event, beeps for an empty list, asks for a file and writes the document atomically,
// with one alert when that fails.

#include "requests/RequestEvent.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tardigon {

using HARRequests = std::vector<std::shared_ptr<const RequestEvent>>;

// `title` begins the proposed file name. With a window the dialog is modal to it, else to the
// application. Returns at once with a window; the document is built and written off the main
// thread. The events are shared, never copied.
void exportRequestsAsHAR(HARRequests requests, const QString& title, QWidget* window);
void exportRequestsAsHAR(const std::vector<RequestEvent>& requests, const QString& title,
                         QWidget* window);

// The document's creator version: the bundle's version, else "1.0".
std::string harCreatorVersion();

// Builds the HAR document for `requests` (HARExport::data); may throw EncodingError.
using HARDocumentBuilder = std::function<std::string(const HARRequests& requests)>;

// On a serial queue, builds the HAR document for `requests` and writes it to `path` (the target
// is touched only once the document is whole); `done` runs on the main queue with the error
// text, or nothing on success. A document of tens of thousands of requests takes long enough to
// build that the main thread must never do it.
void writeHARFile(HARRequests requests, const std::string& path,
                  std::function<void(std::optional<std::string> error)> done,
                  HARDocumentBuilder build = {});

} // namespace tardigon
