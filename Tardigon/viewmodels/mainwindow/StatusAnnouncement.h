#pragma once

// What a screen reader is told when the extension's state changes by itself (its daemon goes,
// or comes back): the status pill and its notice change where the keys are not, so a reader would
// hear nothing. A settled change is told once, in the pill's words and the notice's; the first
// status, a passing one (checking, starting, why the daemon went still open), one that a question
// or prompt says, and the same words again are not. Without Qt, so that it is tested as a table.

#include <optional>
#include <string>
#include <string_view>

#include "viewmodels/mainwindow/ExtensionStatus.h"

namespace tardigon {

// Whether `input` is a state the window passes through on the way to another (checking the
// extension, starting the proxy), which is not told.
bool isPassingStatus(const ExtensionStatusInput& input);

// Whether what `input` says is asked in a window of its own that the reader hears as it opens:
// the install's question or its password prompt, which only an install (a click's, a key's, the
// launch's) opens; the status pill's words on top of it would talk over it.
bool isShownByAPrompt(const ExtensionStatusInput& input);

// The words a reader hears for `status`: the pill's text, then the notice, then where the
// command the notice leads to is, if it offers one.
std::string statusAnnouncementText(const ExtensionStatus& status);
inline constexpr std::string_view commandPlaceText =
    " The command is in the Command field, with a Copy button.";

class StatusAnnouncements {
public:
    // The status the window shows once it has been still a moment; the text to tell, or none.
    std::optional<std::string> settled(const ExtensionStatusInput& input,
                                       const ExtensionStatus& status);

private:
    std::optional<std::string> last_;
};

} // namespace tardigon
