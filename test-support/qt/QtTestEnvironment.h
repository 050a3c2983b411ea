#pragma once

// Used by the harness main only: what runs before and after the QApplication exists.

#include <memory>
#include <string>

namespace tardigon::qttest {

class XvfbServer;

// Leaks inside system libraries that the application cannot free (D-Bus, fontconfig, the X
// client libraries), as LeakSanitizer suppressions. The harness main uses them itself and hands
// them to every program a test starts.
inline constexpr const char* leakSuppressions = "leak:libdbus-1.so\n"
                                                "leak:libfontconfig.so\n"
                                                "leak:libxcb\n"
                                                "leak:libX11.so\n"
                                                "leak:libglib-2.0.so\n"
                                                "leak:libgio-2.0.so\n";

// The process environment of a widget test program: a private HOME and XDG folders (removed
// again when this is destroyed), a fixed language and time zone, and the platform: offscreen,
// or a private Xvfb server when `wantX11` and Xvfb is installed.
class TestEnvironment {
public:
    TestEnvironment(const char* programPath, bool wantX11);
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

private:
    std::string root_;
    std::unique_ptr<XvfbServer> xvfb_;
};

// Style, palette, font and dialog settings; called once the QApplication exists.
void configureApplication();

} // namespace tardigon::qttest
