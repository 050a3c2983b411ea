#pragma once

// A private German locale for LC_NUMERIC while the object lives, so that tests can show that
// texts and parsers ignore the process locale (Qt sets it from the environment at start). The
// small Latin-1 character map keeps localedef fast.

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace tardigon {

class CommaLocale {
public:
    CommaLocale() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tardigon-locale-XXXXXX");
        if (!mkdtemp(pattern.data()))
            return;
        dir_ = pattern;
        std::string command = "localedef -c -i de_DE -f ISO-8859-1 '" + (dir_ / "de_DE").string() +
                              "' >/dev/null 2>&1";
        (void)std::system(command.c_str());
        setenv("LOCPATH", dir_.c_str(), 1);
        active_ = std::setlocale(LC_NUMERIC, "de_DE") != nullptr;
    }
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // False when localedef could not build the locale; the test should skip then.
    bool active() const { return active_; }

private:
    std::filesystem::path dir_;
    bool active_ = false;
};

} // namespace tardigon
