// Who holds a local port: the kernel's tables read for the listener's uid, its program found
// among that uid's processes.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/http/PortHolder.h"

namespace tardigon {
namespace {

namespace fs = std::filesystem;

// Only listeners that 127.0.0.1 reaches count: on 127.0.0.1 or any address (IPv4 or IPv6), in
// the listening state (0A). A fixture of the tables, with no process to name the program.
TEST(PortHolder, ReadsTheListenersOwnerFromTheKernelsTables) {
    const fs::path proc = fs::temp_directory_path() / ("port-holder-" + std::to_string(getpid()));
    fs::create_directories(proc / "net");
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                "tm->when retrnsmt   uid  timeout inode\n";
    auto row = [](const std::string& local, const std::string& state, int uid) {
        return "   0: " + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
               "        0 4242 1 0000000000000000 100 0 0 10 0\n";
    };
    // 47300 is B8C4; 47301 is B8C5; 47302 is B8C6; 47303 is B8C7.
    std::ofstream(proc / "net/tcp")
        << heading << row("0100007F:B8C4", "01", 1600) // connected, not listening
        << row("0A000001:B8C4", "0A", 1601)            // another address
        << row("0100007F:B8C4", "0A", 1501)            // the listener
        << row("00000000:B8C5", "0A", 1502);           // any address
    std::ofstream(proc / "net/tcp6")
        << heading << row("00000000000000000000000000000000:B8C6", "0A", 1503)
        << row("0000000000000000FFFF00000100007F:B8C7", "0A", 0);
    struct Case {
        std::uint16_t port;
        std::optional<std::uint32_t> uid;
    } cases[] = {{47300, 1501}, {47301, 1502}, {47302, 1503}, {47303, 0}, {47304, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        const auto holder = portHolder(c.port, proc);
        ASSERT_EQ(holder.has_value(), c.uid.has_value());
        if (holder) {
            EXPECT_EQ(holder->uid, *c.uid);
            EXPECT_EQ(holder->program, "");
        }
    }
    EXPECT_EQ(portHolder(47303, proc)->user, "root");
    fs::remove_all(proc);
}

// The real tables: another user's listener (uid 1501, through setpriv) is found with its uid
// and, seen as root, its program; once it has gone, nothing holds the port.
TEST(PortHolder, FindsAnotherUsersListenerAndItsProgram) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process of another user and see its sockets";
    // The listener binds a port of its own and says which, and its process ID.
    FILE* listener = popen("setpriv --reuid=1501 --regid=1501 --clear-groups /usr/bin/python3 -c '"
                           "import os,socket,time\n"
                           "s=socket.socket()\n"
                           "s.bind((\"127.0.0.1\",0))\n"
                           "s.listen()\n"
                           "print(s.getsockname()[1],os.getpid(),flush=True)\n"
                           "time.sleep(600)'",
                           "r");
    ASSERT_NE(listener, nullptr);
    unsigned port = 0;
    int pid = 0;
    ASSERT_EQ(fscanf(listener, "%u %d", &port, &pid), 2);
    const auto holder = portHolder(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->uid, 1501u);
    EXPECT_EQ(holder->program, "python3");
    kill(pid, SIGKILL);
    pclose(listener);
    EXPECT_EQ(portHolder(static_cast<std::uint16_t>(port)), std::nullopt);
}

} // namespace
} // namespace tardigon
