#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>

#include "requests/AutomationRequest.h"

using namespace tardigon;
using Action = AutomationRequest::Action;
using Failure = AutomationRequest::Failure;
using Parameters = std::map<std::string, std::string>;

extern char** environ;

namespace tardigon {
void PrintTo(const AutomationRequest& r, std::ostream* out) {
    *out << AutomationRequest::rawValue(r.action);
    for (const auto& [name, value] : r.parameters)
        *out << " " << name << "=[" << value << "]";
}
} // namespace tardigon

namespace {

const std::string actionList = "set, start, stop, remove, status, relaunch, reset, targets, "
                               "requests, stop-all, fail-endpoint, mock-endpoint, clear-endpoints";

AutomationRequest request(const std::string& query, std::optional<std::string> body = {}) {
    return AutomationRequest("http://127.0.0.1:47300/set" + query, body);
}

const std::vector<NetworkPreset>& presets() {
    return NetworkConditions::presets();
}

const NetworkPreset& preset(std::string_view name) {
    for (const auto& p : presets())
        if (p.name == name)
            return p;
    throw std::logic_error("no preset " + std::string(name));
}

// ---- a request really sent by curl ------------------------------------------------------------

struct Captured {
    std::string target; // request target of the request line
    std::string host;   // Host header
    std::string body;
};

// Listens on a loopback port, runs curl against it with `arguments` ("URL" is replaced by the
// listener's address) and returns the one request it sent.
Captured captureCurl(std::vector<std::string> arguments) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--max-time", "10"};
    for (auto& a : arguments) {
        if (auto at = a.find("URL"); at != std::string::npos)
            a.replace(at, 3, base);
        argv.push_back(a);
    }
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, cargv.data(), environ) != 0)
        throw std::runtime_error("cannot run curl");

    pollfd wait{listener, POLLIN, 0};
    Captured captured;
    if (poll(&wait, 1, 10000) == 1) {
        int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::string data;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t headerEnd = std::string::npos, contentLength = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength)
                break;
            pollfd readable{connection, POLLIN, 0};
            if (poll(&readable, 1, 1000) != 1)
                continue;
            char buffer[4096];
            ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = data.find("\r\n\r\n")) != data.npos) {
                std::string headers = data.substr(0, headerEnd);
                for (std::size_t line = headers.find("\r\n"); line != std::string::npos;
                     line = headers.find("\r\n", line + 2)) {
                    std::string field =
                        headers.substr(line + 2, headers.find("\r\n", line + 2) - line - 2);
                    auto colon = field.find(':');
                    std::string name = field.substr(0, colon);
                    for (auto& c : name)
                        c = static_cast<char>(std::tolower(c));
                    std::string value = field.substr(field.find_first_not_of(' ', colon + 1));
                    if (name == "host")
                        captured.host = value;
                    if (name == "content-length")
                        contentLength = std::stoul(value);
                }
            }
        }
        std::string requestLine = data.substr(0, data.find("\r\n"));
        auto firstSpace = requestLine.find(' ');
        captured.target =
            requestLine.substr(firstSpace + 1, requestLine.rfind(' ') - firstSpace - 1);
        if (headerEnd != std::string::npos)
            captured.body = data.substr(headerEnd + 4);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!write(connection, reply.data(), reply.size());
        close(connection);
    }
    close(listener);
    int status = 0;
    waitpid(pid, &status, 0);
    return captured;
}

// What the automation server makes of a captured request.
AutomationRequest fromCaptured(const Captured& c) {
    return AutomationRequest("http://" + c.host + c.target,
                             c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
}

} // namespace

TEST(AutomationRequest, CommandComesFromThePathOrTheLinkHost) {
    struct Case {
        std::string url;
        Action action;
    } cases[] = {
        {"http://127.0.0.1:47300/set", Action::set},
        {"http://localhost:47300/Stop-All/", Action::stopAll},
        {"https://127.0.0.1/fail-endpoint?pattern=x", Action::failEndpoint},
        {"HTTP://127.0.0.1//status//", Action::status},
        {"http://127.0.0.1/%73tatus", Action::status},
        {"/clear-endpoints", Action::clearEndpoints},
        {"tardigon://set?app=Safari&preset=Edge", Action::set},
        {"tardigon:set?app=Safari&preset=Edge", Action::set},
        {"tardigon:/mock-endpoint", Action::mockEndpoint},
        {"TARDIGON://STOP-ALL", Action::stopAll},
        {"tardigon://relaunch/ignored/path", Action::relaunch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutomationRequest(c.url).action, c.action) << c.url;

    EXPECT_EQ(AutomationRequest::allActions().size(), 13u);
    for (auto action : AutomationRequest::allActions())
        EXPECT_EQ(AutomationRequest::actionFromRawValue(AutomationRequest::rawValue(action)),
                  action);
    EXPECT_EQ(AutomationRequest::actionFromRawValue("Set"), std::nullopt);
}

TEST(AutomationRequest, LinksCarryTheirParameters) {
    Parameters expected = {{"app", "Safari"}, {"preset", "Edge"}};
    EXPECT_EQ(AutomationRequest("tardigon://set?app=Safari&preset=Edge"),
              AutomationRequest(Action::set, expected));
    EXPECT_EQ(AutomationRequest("tardigon:set?app=Safari&preset=Edge"),
              AutomationRequest(Action::set, expected));
    auto conditions = AutomationRequest("tardigon://set?app=Safari&preset=Edge")
                          .conditions(NetworkConditions::unrestricted(), presets());
    EXPECT_EQ(conditions, preset("Edge").conditions);
}

TEST(AutomationRequest, QueryItemsAreDecodedAndNormalised) {
    struct Case {
        std::string query;
        Parameters parameters;
    } cases[] = {
        {"?preset=Very+Bad+Network", {{"preset", "Very Bad Network"}}},
        {"?loss=1&loss=2", {{"loss", "2"}}},
        {"?Hosts_Mode=except", {{"hosts-mode", "except"}}},
        {"?pattern=a%2Bb+c", {{"pattern", "a+b c"}}},
        {"?enabled", {{"enabled", ""}}},
        {"?enabled=&x==1", {{"enabled", ""}, {"x", "=1"}}},
        {"?Na%4De=%E2%80%9Cq%E2%80%9D", {{"name", "\u201Cq\u201D"}}},
        // Bytes that are not UTF-8 stay as written, with the plus turned into a space.
        {"?body=%FF+x", {{"body", "%FF x"}}},
        {"?a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query).parameters, c.parameters) << c.query;
}

TEST(AutomationRequest, ParametersAreTrimmedWhenRead) {
    auto r = request("?a=%09%C2%A0x+y%E2%80%83&b=+&c=%0Ax%0A");
    EXPECT_EQ(r["a"], "x y");
    EXPECT_EQ(r["b"], std::nullopt); // blank counts as missing
    EXPECT_EQ(r["c"], "\nx\n");      // line breaks are not trimmed
    EXPECT_EQ(r["missing"], std::nullopt);
    EXPECT_EQ(r.parameters.at("b"), " ");
}

TEST(AutomationRequest, EnablesUnlessSwitchedOff) {
    struct Case {
        std::string query;
        bool enables;
    } cases[] = {{"", true},
                 {"?enabled", true},
                 {"?enabled=Off", false},
                 {"?enabled=0", false},
                 {"?enabled=FALSE", false},
                 {"?enabled=no", false},
                 {"?enabled=nope", true},
                 {"?enabled=1", true},
                 {"?enabled=+off+", false}};
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query).enables(), c.enables) << c.query;
}

TEST(AutomationRequest, JsonBodyMembersReplaceQueryParameters) {
    struct Case {
        std::string query;
        std::optional<std::string> body;
        Parameters parameters;
    } cases[] = {
        {"?loss=1", R"({"Loss": 5})", {{"loss", "5"}}},
        {"?loss=1", R"({"loss": null})", {{"loss", "1"}}},
        {"", R"({"hosts_mode": "except"})", {{"hosts-mode", "except"}}},
        {"", R"({"hosts": ["api", "cdn"]})", {{"hosts", "api,cdn"}}},
        {"", R"({"hosts": []})", {{"hosts", ""}}},
        {"", R"({"enabled": true, "x": false})", {{"enabled", "true"}, {"x", "false"}}},
        {"",
         R"({"loss": 2.5, "down": 100, "up": 100.0, "big": 18446744073709551615})",
         {{"loss", "2.5"}, {"down", "100"}, {"up", "100"}, {"big", "18446744073709551615"}}},
        {"", R"({"v": [1, 2.5, "a b", -3]})", {{"v", "1,2.5,a b,-3"}}},
        {"", R"({"pattern": "  spaced  "})", {{"pattern", "  spaced  "}}},
        {"?loss=1", "", {{"loss", "1"}}},
        {"?loss=1", std::nullopt, {{"loss", "1"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query, c.body).parameters, c.parameters) << c.body.value_or("(none)");

    // Numbers read back as the same value.
    auto r = request("", R"({"loss": 0.1, "latency": 1e-7, "jitter": 12345.678})");
    bool changed = false;
    EXPECT_EQ(r.number("loss", 100, changed), 0.1);
    EXPECT_EQ(r.nonNegative("latency"), 1e-7);
    EXPECT_EQ(r.nonNegative("jitter"), 12345.678);
}

TEST(AutomationRequest, RequestsSentByCurlParse) {
    auto got = fromCaptured(
        captureCurl({"-G", "--data-urlencode", "preset=Very Bad Network", "--data-urlencode",
                     "Hosts_Mode=except", "URL/set?loss=1&loss=2"}));
    EXPECT_EQ(got, AutomationRequest(
                       Action::set,
                       {{"preset", "Very Bad Network"}, {"hosts-mode", "except"}, {"loss", "2"}}));
    auto conditions = got.conditions(NetworkConditions::unrestricted(), presets());
    auto expected = preset("Very Bad Network").conditions;
    expected.lossPercent = 2;
    EXPECT_EQ(conditions, expected);
    using Hosts = std::optional<std::optional<HostFilter>>;
    EXPECT_EQ(got.hostFilter(), Hosts(HostFilter{HostFilter::Mode::except, {}}));

    got = fromCaptured(
        captureCurl({"--json", R"({"Loss":5,"hosts":["api","cdn"],"x":null})", "URL/set"}));
    EXPECT_EQ(got, AutomationRequest(Action::set, {{"loss", "5"}, {"hosts", "api,cdn"}}));
    EXPECT_EQ(got.hostFilter(), Hosts(HostFilter{HostFilter::Mode::only, {"api", "cdn"}}));

    got = fromCaptured(captureCurl({"-G", "--data-urlencode", "pattern=api.example.com/v1/*?x=1+2",
                                    "--data-urlencode", "enabled=off", "URL/Fail-Endpoint/"}));
    EXPECT_EQ(got,
              AutomationRequest(Action::failEndpoint,
                                {{"pattern", "api.example.com/v1/*?x=1+2"}, {"enabled", "off"}}));
    EXPECT_FALSE(got.enables());
}

TEST(AutomationRequest, ConditionsFromPresetAndParameters) {
    NetworkConditions base{1, 2, 3, 4, 5};
    auto with = [](NetworkConditions c, auto change) {
        change(c);
        return c;
    };
    struct Case {
        std::string query;
        std::optional<NetworkConditions> conditions;
    } cases[] = {
        {"", std::nullopt},
        {"?app=x&enabled=1", std::nullopt},
        {"?preset=airplane", std::nullopt},
        {"?preset=Airplane+Mode", std::nullopt},
        {"?preset=3g", preset("3G").conditions},
        {"?preset=full+speed", NetworkConditions::unrestricted()},
        {"?preset=UNLIMITED", NetworkConditions::unrestricted()},
        {"?preset=no+throttling", NetworkConditions::unrestricted()},
        {"?preset=Edge&loss=5",
         with(preset("Edge").conditions, [](auto& c) { c.lossPercent = 5; })},
        {"?down=unlimited", with(base, [](auto& c) { c.downloadKbps.reset(); })},
        {"?up=Unlimited", with(base, [](auto& c) { c.uploadKbps.reset(); })},
        {"?down=0", with(base, [](auto& c) { c.downloadKbps = 0; })},
        {"?down=+", std::nullopt},
        {"?latency=0x10&jitter=2.5e1", with(base,
                                            [](auto& c) {
                                                c.latencyMs = 16;
                                                c.jitterMs = 25;
                                            })},
        {"?loss=100", with(base, [](auto& c) { c.lossPercent = 100; })},
        {"?loss=0", with(base, [](auto& c) { c.lossPercent = 0; })},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query).conditions(base, presets()), c.conditions) << c.query;
}

TEST(AutomationRequest, FailureModeWithItsTwoLevelsOfAbsence) {
    using Result = std::optional<std::optional<FailureMode>>;
    const Result leave = std::nullopt, remove = std::optional<FailureMode>();
    struct Case {
        std::string query;
        Result failure;
    } cases[] = {
        {"", leave},
        {"?app=x", leave},
        {"?failure=+", leave},
        {"?preset=airplane", Result(FailureMode::airplane())},
        {"?preset=OFFLINE&failure=", Result(FailureMode::airplane())},
        {"?preset=airplane&failure=none", remove},
        {"?failure=Off", remove},
        {"?failure=airplane-mode", Result(FailureMode::airplane())},
        {"?failure=refuse", Result(FailureMode::RefuseConnections{100})},
        {"?failure=refuse&percent=0.5", Result(FailureMode::RefuseConnections{0.5})},
        {"?failure=refuse&percent=100", Result(FailureMode::RefuseConnections{100})},
        {"?failure=no-response", Result(FailureMode::NoResponse{})},
        {"?failure=TIMEOUT", Result(FailureMode::NoResponse{})},
        {"?failure=drop", Result(FailureMode::DropConnections{10})},
        {"?failure=drop&after=2.5", Result(FailureMode::DropConnections{2.5})},
        {"?failure=outage&online=30", Result(FailureMode::Outages{30, 5})},
        {"?failure=outages", Result(FailureMode::Outages{20, 5})},
        {"?failure=outages&offline=1e3", Result(FailureMode::Outages{20, 1000})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query).failureMode(), c.failure) << c.query;
}

TEST(AutomationRequest, HostFilterWithItsTwoLevelsOfAbsence) {
    using Result = std::optional<std::optional<HostFilter>>;
    using Mode = HostFilter::Mode;
    struct Case {
        std::string query;
        Result filter;
    } cases[] = {
        {"", std::nullopt},
        {"?hosts-mode=&hosts=", std::nullopt},
        {"?hosts=+api+%2C+%2CCDN", Result(HostFilter{Mode::only, {"api", "CDN"}})},
        {"?hosts-mode=ALL&hosts=api", Result(std::optional<HostFilter>())},
        {"?hosts-mode=except", Result(HostFilter{Mode::except, {}})},
        {"?hosts-mode=Only&hosts=%2C", Result(HostFilter{Mode::only, {}})},
        {"?hosts=a.example,*.b.example",
         Result(HostFilter{Mode::only, {"a.example", "*.b.example"}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request(c.query).hostFilter(), c.filter) << c.query;
}

TEST(AutomationRequest, EndpointFailuresAndMocks) {
    using Kind = EndpointFailure::Kind;
    auto json = [](std::string type) {
        return std::map<std::string, std::string>{{"Content-Type", type}};
    };
    struct Case {
        std::string url;
        EndpointFailure failure; // the identifier is not compared
    } cases[] = {
        {"http://h/mock-endpoint?pattern=api.example.com/v1/*",
         {{},
          "api.example.com/v1/*",
          Kind::mock,
          0,
          MockResponse{200, json("application/json"), ""}}},
        {"http://h/mock-endpoint?pattern=+API/x+&status=404.9&content-type=text/plain&body=+a+&"
         "delay=1.5&kind=offline",
         {{}, "API/x", Kind::mock, 1.5, MockResponse{404, json("text/plain"), " a "}}},
        {"http://h/mock-endpoint?pattern=p&status=599&content-type=+&body=",
         {{}, "p", Kind::mock, 0, MockResponse{599, json("application/json"), ""}}},
        {"http://h/fail-endpoint?pattern=p&kind=status", {{}, "p", Kind::status, 500, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=STATUS&value=404.9",
         {{}, "p", Kind::status, 404.9, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=slow", {{}, "p", Kind::delay, 3, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=delay&value=0.25",
         {{}, "p", Kind::delay, 0.25, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=Timeout&value=0", {{}, "p", Kind::timeout, 0, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=timeout", {{}, "p", Kind::timeout, 60, {}}},
        {"http://h/fail-endpoint?pattern=p&kind=no-internet&value=x",
         {{}, "p", Kind::offline, 0, {}}},
        {"tardigon://fail-endpoint?pattern=p&kind=offline", {{}, "p", Kind::offline, 0, {}}},
    };
    for (auto c : cases) {
        auto failure = AutomationRequest(c.url).endpointFailure();
        c.failure.id = failure.id;
        EXPECT_EQ(failure, c.failure) << c.url;
    }
    AutomationRequest twice("http://h/fail-endpoint?pattern=p&kind=offline");
    EXPECT_NE(twice.endpointFailure().id, twice.endpointFailure().id);
}

// Every refusal, byte for byte, with the status the endpoint answers it with.
TEST(AutomationRequest, FailureTexts) {
    enum Reader { construct, conditions, failureMode, hostFilter, endpoint };
    struct Case {
        std::string url;
        std::optional<std::string> body;
        Reader reader;
        std::string text;
    } cases[] = {
        {"http://127.0.0.1/set?a b", {}, construct, "Couldn't read the URL."},
        {"http://127.0.0.1/set?a=%zz", {}, construct, "Couldn't read the URL."},
        {"http://127.0.0.1/", {}, construct, "Missing a command. Use one of: " + actionList + "."},
        {"tardigon://", {}, construct, "Missing a command. Use one of: " + actionList + "."},
        {"http://127.0.0.1/a/B",
         {},
         construct,
         "Unknown command \u201Ca/b\u201D. Use one of: " + actionList + "."},
        {"tardigon://Frobnicate?x=1",
         {},
         construct,
         "Unknown command \u201Cfrobnicate\u201D. Use one of: " + actionList + "."},
        {"http://127.0.0.1/nope", "{", construct,
         "Unknown command \u201Cnope\u201D. Use one of: " + actionList + "."},
        {"http://127.0.0.1/set", "[1]", construct,
         "The request body must be a JSON object of parameters."},
        {"http://127.0.0.1/set", "{\"a\":", construct,
         "The request body must be a JSON object of parameters."},
        {"http://127.0.0.1/set", "\"text\"", construct,
         "The request body must be a JSON object of parameters."},
        {"http://127.0.0.1/set", R"({"X_Y": {"a": 1}})", construct,
         "\u201CX_Y\u201D must be text, a number, true or false."},
        {"http://127.0.0.1/set?preset=Moon",
         {},
         conditions,
         "Unknown preset \u201CMoon\u201D. Use one of: 100% Loss, Edge, 3G, DSL, LTE, WiFi, Very "
         "Bad Network, No Throttling."},
        {"http://127.0.0.1/set?down=-1",
         {},
         conditions,
         "\u201Cdown\u201D must be a number from 0."},
        {"http://127.0.0.1/set?up=fast", {}, conditions, "\u201Cup\u201D must be a number from 0."},
        {"http://127.0.0.1/set?up=inf", {}, conditions, "\u201Cup\u201D must be a number from 0."},
        {"http://127.0.0.1/set?latency=inf",
         {},
         conditions,
         "\u201Clatency\u201D must be a number from 0."},
        {"http://127.0.0.1/set?jitter=nan",
         {},
         conditions,
         "\u201Cjitter\u201D must be a number from 0."},
        {"http://127.0.0.1/set?latency=%0A5",
         {},
         conditions,
         "\u201Clatency\u201D must be a number from 0."},
        {"http://127.0.0.1/set?loss=100.5",
         {},
         conditions,
         "\u201Closs\u201D must be a number from 0 to 100."},
        {"http://127.0.0.1/set?loss=-0.1",
         {},
         conditions,
         "\u201Closs\u201D must be a number from 0 to 100."},
        {"http://127.0.0.1/set?failure=refuse&percent=0",
         {},
         failureMode,
         "\u201Cpercent\u201D must be from 1 to 100."},
        {"http://127.0.0.1/set?failure=refuse&percent=100.1",
         {},
         failureMode,
         "\u201Cpercent\u201D must be from 1 to 100."},
        {"http://127.0.0.1/set?failure=drop&after=0",
         {},
         failureMode,
         "\u201Cafter\u201D must be a number of seconds above 0."},
        {"http://127.0.0.1/set?failure=drop&after=inf",
         {},
         failureMode,
         "\u201Cafter\u201D must be a number of seconds above 0."},
        {"http://127.0.0.1/set?failure=outages&online=infinity",
         {},
         failureMode,
         "\u201Conline\u201D must be a number of seconds above 0."},
        {"http://127.0.0.1/set?failure=outages&offline=soon",
         {},
         failureMode,
         "\u201Coffline\u201D must be a number of seconds above 0."},
        {"http://127.0.0.1/set?failure=Airplane+Mode",
         {},
         failureMode,
         "Unknown failure \u201Cairplane mode\u201D. Use none, refuse, timeout, drop or outages."},
        {"http://127.0.0.1/set", R"({"loss": 1e400})", construct,
         "The request body must be a JSON object of parameters."},
        // Written back as text when it is read, which recursed until the stack ran out.
        {"http://127.0.0.1/set",
         R"({"hosts": [)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "]}",
         construct, "The request body must be a JSON object of parameters."},
        {"http://127.0.0.1/fail-endpoint?kind=offline&pattern=+",
         {},
         endpoint,
         "Say which requests with \u201Cpattern\u201D, like api.example.com/v1/feed. Use * for any "
         "text."},
        {"http://127.0.0.1/mock-endpoint",
         {},
         endpoint,
         "Say which requests with \u201Cpattern\u201D, like api.example.com/v1/feed. Use * for any "
         "text."},
        {"http://127.0.0.1/fail-endpoint?pattern=p",
         {},
         endpoint,
         "Say how it fails with \u201Ckind\u201D: offline, timeout, status or delay."},
        {"http://127.0.0.1/fail-endpoint?pattern=p&kind=Explode",
         {},
         endpoint,
         "Unknown kind \u201Cexplode\u201D. Use offline, timeout, status or delay."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=99",
         {},
         endpoint,
         "\u201Cstatus\u201D must be an HTTP status from 100 to 599."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=600",
         {},
         endpoint,
         "\u201Cstatus\u201D must be an HTTP status from 100 to 599."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=inf",
         {},
         endpoint,
         "\u201Cstatus\u201D must be an HTTP status from 100 to 599."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=1e300",
         {},
         endpoint,
         "\u201Cstatus\u201D must be an HTTP status from 100 to 599."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=-1",
         {},
         endpoint,
         "\u201Cstatus\u201D must be a number from 0."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&status=ok",
         {},
         endpoint,
         "\u201Cstatus\u201D must be a number from 0."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&delay=-2",
         {},
         endpoint,
         "\u201Cdelay\u201D must be a number from 0."},
        {"http://127.0.0.1/mock-endpoint?pattern=p&delay=inf",
         {},
         endpoint,
         "\u201Cdelay\u201D must be a number from 0."},
        {"http://127.0.0.1/fail-endpoint?pattern=p&kind=status&value=600",
         {},
         endpoint,
         "\u201Cvalue\u201D must be an HTTP status from 100 to 599."},
        {"http://127.0.0.1/fail-endpoint?pattern=p&kind=status&value=-5",
         {},
         endpoint,
         "\u201Cvalue\u201D must be a number from 0."},
        {"http://127.0.0.1/fail-endpoint?pattern=p&kind=timeout&value=inf",
         {},
         endpoint,
         "\u201Cvalue\u201D must be a number from 0."},
        {"http://127.0.0.1/fail-endpoint?pattern=p&kind=delay&value=nan",
         {},
         endpoint,
         "\u201Cvalue\u201D must be a number from 0."},
        {"http://127.0.0.1/set?hosts-mode=some",
         {},
         hostFilter,
         "\u201Chosts-mode\u201D must be only, except or all."},
        {"http://127.0.0.1/set?hosts-mode=some&hosts=api",
         {},
         hostFilter,
         "\u201Chosts-mode\u201D must be only, except or all."},
    };
    for (const auto& c : cases) {
        try {
            AutomationRequest r(c.url, c.body);
            switch (c.reader) {
            case construct:
                break;
            case conditions:
                (void)r.conditions(NetworkConditions::unrestricted(), presets());
                break;
            case failureMode:
                (void)r.failureMode();
                break;
            case hostFilter:
                (void)r.hostFilter();
                break;
            case endpoint:
                (void)r.endpointFailure();
                break;
            }
            ADD_FAILURE() << c.url << " was accepted";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure, Failure(c.text)) << c.url;
            EXPECT_EQ(failure.httpStatus(), 400);
            EXPECT_EQ(failure.code(), std::nullopt);
            EXPECT_EQ(failure.reason(), std::nullopt);
            EXPECT_STREQ(failure.what(), c.text.c_str());
        }
    }
}

TEST(AutomationRequest, FailuresCompareAllFields) {
    EXPECT_EQ(Failure("x"), Failure("x", std::nullopt, std::nullopt, 400));
    EXPECT_NE(Failure("x"), Failure("x", "code"));
    EXPECT_NE(Failure("x"), Failure("x", std::nullopt, "reason"));
    EXPECT_NE(Failure("x"), Failure("x", std::nullopt, std::nullopt, 404));
    EXPECT_NE(Failure("x"), Failure("y"));
}
