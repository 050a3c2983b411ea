#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/Defaults.h"
#include "platform/NotificationCenter.h"

namespace tardigon::testing {

struct TemporaryDirectory {
    std::filesystem::path path;
    TemporaryDirectory() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tardigon-store-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TemporaryDirectory() { std::filesystem::remove_all(path); }
};

// A user-defaults domain of its own in a temporary folder.
struct TestDefaults {
    TemporaryDirectory directory;
    std::shared_ptr<Defaults> defaults =
        std::make_shared<Defaults>("com.orvendal.Tardigon", directory.path);

    void setData(std::string_view key, std::string_view text) {
        defaults->set(key, Bytes(text.begin(), text.end()));
    }
    // A fresh look at what is on disk, once the queued writes are there.
    std::shared_ptr<Defaults> reopened() const {
        defaults->flush();
        return std::make_shared<Defaults>("com.orvendal.Tardigon", directory.path);
    }
};

// Runs python3 on a script with the domain file's path as argument; its standard output.
inline std::string python(const std::string& script, const std::filesystem::path& file) {
    std::string scriptPath = file.string() + ".py";
    {
        FILE* out = std::fopen(scriptPath.c_str(), "w");
        std::fputs(script.c_str(), out);
        std::fclose(out);
    }
    std::string command = "python3 '" + scriptPath + "' '" + file.string() + "'";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    std::filesystem::remove(scriptPath);
    return output;
}

// Counts the notifications of one name while it lives.
struct NotificationCounter {
    int count = 0;
    const void* lastObject = nullptr;
    NotificationObserverToken token;
    explicit NotificationCounter(std::string name) {
        token = NotificationCenter::defaultCenter().addObserver(std::move(name), nullptr,
                                                                [this](const Notification& n) {
                                                                    ++count;
                                                                    lastObject = n.object;
                                                                });
    }
    ~NotificationCounter() { NotificationCenter::defaultCenter().removeObserver(token); }
};

} // namespace tardigon::testing
