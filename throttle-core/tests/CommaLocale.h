#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tardigon {

// Switches LC_NUMERIC to a German locale (decimal comma) built with localedef into a private
// LOCPATH, so the test does not depend on which locales the machine has generated. Restores the
// C locale when it goes. Check `active` with ASSERT_TRUE: a test that silently stays in "C"
// proves nothing.
class CommaLocale {
public:
    CommaLocale() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tardigon-locale-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        directory_ = pattern;
        std::string command =
            "localedef -i de_DE -f UTF-8 '" + directory_ + "/de_DE.UTF-8' >/dev/null 2>&1";
        // localedef warns (status 1) about details of some locale sources yet writes them.
        if (std::system(command.c_str()) != 0 &&
            !std::filesystem::exists(directory_ + "/de_DE.UTF-8"))
            return;
        setenv("LOCPATH", directory_.c_str(), 1);
        active = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr &&
                 std::string(std::localeconv()->decimal_point) == ",";
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        if (!directory_.empty())
            std::filesystem::remove_all(directory_);
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active = false;

private:
    std::string directory_;
};

} // namespace tardigon
