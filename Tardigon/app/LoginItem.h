#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tardigon {

// Opening the application at login: an XDG autostart entry that starts it with "--at-login",
// which the launch takes as a login launch (menu bar only, no window). The status menu's "Open
// at Login" switches it.
class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    static constexpr std::string_view loginArgument = "--at-login";
    static constexpr std::string_view applicationId = "com.orvendal.Tardigon";

    LoginItem(std::filesystem::path autostartDirectory, std::string applicationId,
              std::filesystem::path executable);
    // $XDG_CONFIG_HOME/autostart (or ~/.config/autostart), this application's desktop ID and the
    // running executable.
    static LoginItem mainApp();

    const std::filesystem::path& entryPath() const { return entryPath_; }

    // Enabled while the entry exists and the desktop has not switched it off ("Hidden=true").
    Status status() const;
    // Writes the entry whole (temporary file and rename), replacing one the desktop switched off.
    // Throws Error with a text for people.
    void registerItem() const;
    // Removes the entry; none there is not an error. Throws Error with a text for people.
    void unregisterItem() const;

    // The entry's text for `executable`.
    static std::string entryText(const std::filesystem::path& executable);
    // One argument as the Exec key holds it: quoted where the Desktop Entry rules ask, "%"
    // doubled, then escaped as a string value. Throws Error for text an entry cannot hold
    // (control characters other than tab, line feed and carriage return; invalid UTF-8).
    static std::string execArgument(std::string_view argument);

private:
    std::filesystem::path directory_;
    std::filesystem::path entryPath_;
    std::filesystem::path executable_;
};

} // namespace tardigon
