#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "RunCommand.h"

#include "model/LocalNetwork.h"

using namespace tardigon;

TEST(LocalNetwork, Contains) {
    struct Case {
        std::optional<std::string_view> host;
        bool local;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {"LocalHost", true},
        {"localhost", true},
        {"printer.local", true},
        {"Printer.LOCAL", true},
        {"[printer.local]", true},
        {"local", false},
        {"foo.localhost", false},
        {"my-router", false},
        {"intranet.example", false},
        {"[::1]", true},
        {"::1", true},
        {"fe80::1%en0", true},
        {"[fe80::1%en0]", true},
        {"FE80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fd12::1", true},
        {"fc00::", true},
        {"ff02::fb", true},
        {"2001:db8::1", false},
        {"::", false},
        {"::2", false},
        {"::ffff:192.168.1.5", true},
        {"::ffff:8.8.8.8", false},
        {"[::ffff:127.0.0.1]", true},
        {"::ffff:0:0", false}, // mapped 0.0.0.0
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"172.31.255.255", true},
        {"169.254.1.1", true},
        {"239.255.255.250", true},
        {"255.255.255.255", true},
        {"10.1.2.3", true},
        {"127.0.0.1", true},
        {"192.168.0.0", true},
        {"100.128.0.1", false},
        {"100.63.255.255", false},
        {"172.32.0.1", false},
        {"172.15.255.255", false},
        {"0.0.0.0", false},
        {"255.255.255.254", false},
        {"8.8.8.8", false},
        {"10.1", false},      // not dotted-decimal: no address at all
        {"010.0.0.1", false}, // leading zeros are not dotted-decimal either
        {"[]", false},
        {"%en0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalNetwork::contains(c.host), c.local) << (c.host ? *c.host : "(none)");
}

// Python's ipaddress module decides independently for random addresses, written in its own
// text forms (compressed, exploded, upper case, bracketed, with a zone index).
TEST(LocalNetwork, AgreesWithPythonIpaddress) {
    static const char* oracle = R"PY(
import ipaddress, random
rng = random.Random(20261214)
v4 = [ipaddress.ip_network(n) for n in ("10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
      "169.254.0.0/16", "100.64.0.0/10", "127.0.0.0/8", "224.0.0.0/4", "255.255.255.255/32")]
edges = v4 + [ipaddress.ip_network(n) for n in ("0.0.0.0/8", "11.0.0.0/8", "172.32.0.0/12",
      "100.0.0.0/10", "100.128.0.0/10", "240.0.0.0/4", "192.169.0.0/16", "169.253.0.0/16")]
def local4(a): return any(a in n for n in v4)
def local6(a):
    if a == ipaddress.IPv6Address("::1"): return True
    if a in ipaddress.ip_network("fe80::/10"): return True
    if a in ipaddress.ip_network("fc00::/7"): return True
    if a in ipaddress.ip_network("ff00::/8"): return True
    if a.ipv4_mapped is not None: return local4(a.ipv4_mapped)
    return False
def random4():
    if rng.random() < 0.4: return ipaddress.IPv4Address(rng.getrandbits(32))
    n = rng.choice(edges)
    base = int(n.network_address) if rng.random() < 0.5 else int(n.broadcast_address)
    return ipaddress.IPv4Address((base + rng.randint(-2, 2)) % 2**32)
def random6():
    kind = rng.randrange(6)
    if kind == 0: return ipaddress.IPv6Address(rng.getrandbits(128))
    if kind == 1: return ipaddress.IPv6Address((0xffff << 32) | int(random4()))
    if kind == 2: return ipaddress.IPv6Address(rng.randint(0, 3))
    top = rng.choice([0xfe, 0xfc, 0xfd, 0xfb, 0xff, 0x20, 0x00])
    second = rng.choice([0x7f, 0x80, 0xbf, 0xc0, rng.getrandbits(8)])
    return ipaddress.IPv6Address((top << 120) | (second << 112) | rng.getrandbits(rng.choice([16, 112])))
for _ in range(4000):
    if rng.random() < 0.5:
        a = random4(); text = str(a); local = local4(a)
    else:
        a = random6(); local = local6(a)
        text = a.exploded if rng.random() < 0.3 else str(a)
        if rng.random() < 0.3: text = text.upper()
        if rng.random() < 0.2: text += "%en" + str(rng.randrange(3))
        if rng.random() < 0.2: text = "[" + text + "]"
    print(text, int(local))
)PY";
    std::string output = test_support::runPython(oracle);

    std::istringstream lines(output);
    std::string text;
    int expected = 0, count = 0, locals = 0;
    while (lines >> text >> expected) {
        ++count;
        locals += expected;
        EXPECT_EQ(LocalNetwork::contains(text), expected == 1) << text;
    }
    EXPECT_EQ(count, 4000);
    // Both answers must be well represented, or the comparison proves little.
    EXPECT_GT(locals, 800);
    EXPECT_LT(locals, 3200);
}
