#pragma once

// What a screen reader is told when the extension's state changes by itself (its daemon goes,
// or comes back): the status pill and its notice change where the keys are not, so a reader would
// hear nothing. A settled change is told once, in the pill's words and the notice's; the first
// status, a passing one (checking, starting) and the same words again are not. Without Qt, so
// that it is tested as a table.

#include <optional>
#include <string>

#include "viewmodels/mainwindow/ExtensionStatus.h"

namespace tardigon {

// Whether `input` is a state the window passes through on the way to another (checking the
// extension, starting the proxy), which is not told.
bool isPassingStatus(const ExtensionStatusInput& input);

// The words a reader hears for `status`: the pill's text, then the notice.
std::string statusAnnouncementText(const ExtensionStatus& status);

class StatusAnnouncements {
public:
    // The status the window shows once it has been still a moment; the text to tell, or none.
    std::optional<std::string> settled(const ExtensionStatusInput& input,
                                       const ExtensionStatus& status);

private:
    std::optional<std::string> last_;
};

} // namespace tardigon
