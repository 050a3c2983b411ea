#include "LoginItem.h"

#include <QUtf8StringView>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "model/Error.h"
#include "platform/AtomicFile.h"
#include "platform/Defaults.h"

namespace tardigon {

namespace {

std::string errnoText() {
    return std::strerror(errno);
}

std::string trimmed(std::string_view text) {
    const char* space = " \t\r";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

LoginItem::LoginItem(std::filesystem::path autostartDirectory, std::string applicationId,
                     std::filesystem::path executable)
    : directory_(std::move(autostartDirectory)),
      entryPath_(directory_ / (applicationId + ".desktop")), executable_(std::move(executable)) {}

LoginItem LoginItem::mainApp() {
    std::error_code error;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return LoginItem(Defaults::configurationDirectory().parent_path() / "autostart",
                     std::string(applicationId), executable);
}

LoginItem::Status LoginItem::status() const {
    std::ifstream file(entryPath_);
    if (!file)
        return Status::notRegistered;
    // Desktops switch an entry off by adding Hidden=true to its main group.
    bool mainGroup = false;
    std::string line;
    while (std::getline(file, line)) {
        std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            continue;
        if (text[0] == '[') {
            mainGroup = text == "[Desktop Entry]";
            continue;
        }
        auto equals = text.find('=');
        if (mainGroup && equals != std::string::npos &&
            trimmed(text.substr(0, equals)) == "Hidden" &&
            trimmed(text.substr(equals + 1)) == "true")
            return Status::notRegistered;
    }
    return Status::enabled;
}

std::string LoginItem::execArgument(std::string_view argument) {
    if (!QUtf8StringView(argument.data(), static_cast<qsizetype>(argument.size())).isValidUtf8())
        throw Error("The path of Tardigon is not valid UTF-8, so it can't be opened at login.");
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
    std::string exec;
    if (quote)
        exec += '"';
    for (char c : argument) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\'))
            exec += '\\';
        if (c == '%')
            exec += '%'; // a literal percent sign, not a field code
        exec += c;
    }
    if (quote)
        exec += '"';
    // The Exec value is a string value as well: its own escapes come on top of the quoting.
    std::string value;
    for (char c : exec) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                throw Error("The path of Tardigon holds a control character, so it can't be "
                            "opened at login.");
            value += c;
        }
    }
    return value;
}

std::string LoginItem::entryText(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tardigon\n"
           "Comment=Slow down and break the network of chosen apps only\n"
           "Exec=" +
           execArgument(executable.string()) + " " + std::string(loginArgument) +
           "\n"
           "Icon=com.orvendal.Tardigon\n"
           "Terminal=false\n";
}

void LoginItem::registerItem() const {
    if (executable_.empty() || !executable_.is_absolute())
        throw Error("Couldn't find where Tardigon is installed.");
    std::string text = entryText(executable_);
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error)
        throw Error("Couldn't create " + directory_.string() + ": " + error.message());
    if (auto why = writeFileAtomically(entryPath_, text, 0644))
        throw Error("Couldn't write " + entryPath_.string() + ": " + *why);
}

void LoginItem::unregisterItem() const {
    if (unlink(entryPath_.c_str()) != 0 && errno != ENOENT)
        throw Error("Couldn't remove " + entryPath_.string() + ": " + errnoText());
}

} // namespace tardigon
