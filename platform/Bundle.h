#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/Coding.h"

namespace tardigon {

// The application's resources and its information file (Info.json: identifier, name, version,
// build), the stand-in for a bundle. Two layouts are known, both found from the executable:
//   build tree   <build>/Tardigon/<part>/<program>, resources in <build>/Tardigon/resources,
//                the helper and the daemon in <build>/Tardigon/helper;
//   installed    <prefix>/bin/<program>, resources in <prefix>/share/tardigon, the helper and
//                the daemon in <prefix>/libexec/tardigon.
// A folder "resources" beside the executable comes first (a program copied with its folder).
class Bundle {
public:
    static constexpr std::string_view infoFileName = "Info.json";

    // The bundle of the running program, found once from /proc/self/exe. When no resource
    // folder is found it has an empty resource path and no information.
    static const Bundle& main();

    // The bundle of the program at `executable` (the executable's path, not its folder).
    static Bundle forExecutable(const std::filesystem::path& executable);

    Bundle(std::filesystem::path executableDirectory, std::filesystem::path resourcePath);

    const std::filesystem::path& executableDirectory() const { return executableDirectory_; }
    const std::filesystem::path& resourcePath() const { return resourcePath_; }

    // The information file's object (empty when missing or unreadable) and its entries.
    const Json& infoDictionary() const { return info_; }
    std::optional<Json> object(std::string_view key) const;
    std::string bundleIdentifier() const; // "identifier", or empty
    std::string version() const;          // "version", or empty

    // <resources>/<name>.<type> (type may be empty), when that file exists.
    std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                         std::string_view type) const;
    // A program that ships with the application (the privileged helper), when it exists.
    std::optional<std::filesystem::path> pathForAuxiliaryExecutable(std::string_view name) const;

    // Why the information file could not be read, or none.
    const std::optional<std::string>& loadProblem() const { return loadProblem_; }

private:
    std::filesystem::path executableDirectory_;
    std::filesystem::path resourcePath_;
    Json info_ = Json::object();
    std::optional<std::string> loadProblem_;
};

// Compares dotted version texts number by number ("1.10" is newer than "1.9", "1.0" equals
// "1"); a part that is not a number counts as 0. Negative, zero or positive like strcmp.
int compareVersions(std::string_view a, std::string_view b);

} // namespace tardigon
