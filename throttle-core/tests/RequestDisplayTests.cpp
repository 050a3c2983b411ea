#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "MachineFiles.h"
#include "RunCommand.h"
#include "model/Base64.h"
#include "model/Coding.h"
#include "model/Unicode.h"
#include "requests/RequestEvent.h"

namespace request_display_tests {

using namespace tardigon;
namespace fs = std::filesystem;

namespace {

std::optional<std::string> display(std::string_view bytes, std::optional<std::string> type = {}) {
    return RequestEvent::displayText(base64Encode(bytes), type);
}

RequestEvent request(std::string method, std::string url) {
    RequestEvent event;
    event.id = "1";
    event.bundleID = "com.example.app";
    event.method = std::move(method);
    event.url = std::move(url);
    return event;
}

} // namespace

TEST(RequestDisplay, BodyText) {
    EXPECT_EQ(RequestEvent::displayText(std::nullopt, "text/plain"), std::nullopt);
    EXPECT_EQ(RequestEvent::displayText("!!", std::nullopt), std::nullopt);
    EXPECT_EQ(RequestEvent::displayText("", std::nullopt), std::nullopt);
    EXPECT_EQ(RequestEvent::displayText("aGk=\n", std::nullopt), std::nullopt) << "strict Base64";

    EXPECT_EQ(display(R"({"b":1,"a":{"c":"x/y"}})"),
              "{\n  \"a\": {\n    \"c\": \"x/y\"\n  },\n  \"b\": 1\n}");
    EXPECT_EQ(display("[]"), "[]");
    EXPECT_EQ(display("\"word\""), "\"word\"");
    EXPECT_EQ(display("42"), "42");
    EXPECT_EQ(display(R"({"a":1})", "image/png"), "{\n  \"a\": 1\n}");

    std::string png(2048, 'x');
    EXPECT_EQ(display(png, "image/png"), "2 KB of image/png");
    EXPECT_EQ(display(png, "image/png; q=1"), "2 KB of image/png; q=1");
    EXPECT_EQ(display("plain", "Application/Octet-Stream"), "5 bytes of application/octet-stream");
    EXPECT_EQ(display("x", "application/x-protobuf"), "1 byte of application/x-protobuf");
    EXPECT_EQ(display("\xFF\xFE"), "2 bytes of binary data");
    EXPECT_EQ(display(std::string(3 << 20, '\xFF')), "3 MB of binary data");
    EXPECT_EQ(display(std::string(1536 * 1024, '\xFF')), "1.5 MB of binary data");
    EXPECT_EQ(display("héllo", "text/plain; charset=utf-8"), "héllo");
    EXPECT_EQ(display("{\"a\":1,}"), "{\"a\":1,}") << "not JSON: shown as text";

    // What cannot be written again is shown as it came, without exhausting the stack.
    std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    EXPECT_EQ(display(deep), deep);
    EXPECT_EQ(display("[1e400]"), "[1e400]");
}

// Real JSON bodies read as the same data and the same key order as Python writes them sorted.
TEST(RequestDisplay, JSONBodiesMatchPythonSortedOutput) {
    auto files = test_support::machineFiles({"/usr/share"}, ".json", 256u << 10);
    if (files.size() > 40)
        files.resize(40);
    if (files.empty())
        GTEST_SKIP() << "no JSON files under /usr/share on this machine";
    fs::path dir = test_support::freshTemporaryDirectory("tardigon-display-");
    std::string list;
    for (std::size_t k = 0; k < files.size(); ++k) {
        std::ifstream in(files[k], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto text = display(bytes, "application/json");
        ASSERT_TRUE(text) << files[k];
        std::ofstream(dir / std::to_string(k), std::ios::binary) << *text;
        list += std::to_string(k) + "\t" + files[k].string() + "\n";
    }
    std::ofstream(dir / "list") << list;
    std::string report = test_support::runPython(R"(
import json, subprocess
d = ')" + dir.string() + R"('
def keys_sorted(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys): raise ValueError('unsorted keys %r' % keys[:5])
    return dict(pairs)
checked = 0
for line in open(d + '/list'):
    index, path = line.rstrip('\n').split('\t')
    try:
        expected = subprocess.run(['python3', '-m', 'json.tool', '--sort-keys', path],
                                  capture_output=True, check=True).stdout
    except subprocess.CalledProcessError:
        continue
    ours = open(d + '/' + index, encoding='utf-8').read()
    try:
        if json.loads(ours, object_pairs_hook=keys_sorted) != json.loads(expected):
            print('differs:', path)
    except ValueError as e:
        print(path, e)
    if '\\/' in ours: print('escaped slash:', path)
    checked += 1
print('checked', checked)
)");
    fs::remove_all(dir);
    EXPECT_EQ(report.rfind("checked ", 0), 0u) << report;
    EXPECT_NE(report, "checked 0\n");
    std::cout << report;
}

TEST(CurlCommand, Layout) {
    EXPECT_EQ(request("get", "https://example.com/").curlCommand(),
              "curl \\\n  'https://example.com/'");
    EXPECT_EQ(request("GET", "https://example.com/?q=it's").curlCommand(),
              "curl \\\n  'https://example.com/?q=it'\\''s'");

    auto post = request("POST", "https://api.example.com/v1/items");
    post.requestHeaders =
        RequestEvent::Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    post.requestBody = base64Encode(std::string_view("[1,2]"));
    EXPECT_EQ(post.curlCommand(), "curl \\\n"
                                  "  -X 'POST' \\\n"
                                  "  'https://api.example.com/v1/items' \\\n"
                                  "  -H 'Accept: application/json' \\\n"
                                  "  -H 'Content-Type: application/json' \\\n"
                                  "  --data-binary '[1,2]'");

    auto patch = request("patch", "u");
    patch.requestHeaders = RequestEvent::Headers{{"b", "1"}, {"A", "2"}, {"a", "3"}};
    patch.requestBody = base64Encode(std::string_view("\xFF\xFE"));
    EXPECT_EQ(patch.curlCommand(),
              "curl \\\n  -X 'PATCH' \\\n  'u' \\\n  -H 'A: 2' \\\n  -H 'a: 3' \\\n"
              "  -H 'b: 1' \\\n  --data-binary @body.bin  # 2 bytes of binary data");

    for (const char* body : {"", "not base64!"}) {
        auto event = request("PUT", "u");
        event.requestBody = body;
        EXPECT_EQ(event.curlCommand(), "curl \\\n  -X 'PUT' \\\n  'u'") << body;
    }
}

// The commands run in a shell against a local server that records what arrives.
TEST(CurlCommand, RunsWithCurl) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    fs::path dir = test_support::freshTemporaryDirectory("tardigon-curl-");
    std::ofstream(dir / "server.py") << R"(
import json, socket, sys
server = socket.socket()
server.bind(('127.0.0.1', 0))
server.listen(8)
server.settimeout(20)
print(server.getsockname()[1], flush=True)
for _ in range(int(sys.argv[1])):
    connection, _ = server.accept()
    connection.settimeout(20)
    data = b''
    while b'\r\n\r\n' not in data:
        data += connection.recv(65536)
    head, body = data.split(b'\r\n\r\n', 1)
    lines = head.decode('latin-1').split('\r\n')
    method, target, _ = lines[0].split(' ', 2)
    headers = [line.split(': ', 1) for line in lines[1:]]
    length = int(next((v for k, v in headers if k.lower() == 'content-length'), '0'))
    while len(body) < length:
        body += connection.recv(65536)
    connection.sendall(b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n')
    connection.close()
    print(json.dumps({'method': method, 'target': target, 'headers': headers, 'body': body.hex()}), flush=True)
)";

    std::vector<RequestEvent> events;
    events.push_back(request("get", "/search?q=it's&x=1"));
    auto post = request("POST", "/v1/items");
    post.requestHeaders = RequestEvent::Headers{{"Content-Type", "application/json"},
                                                {"Accept", "application/json"},
                                                {"X-Note", "it's \"quoted\" $HOME `x`"},
                                                {"authorization", "Bearer abc"}};
    post.requestBody =
        base64Encode(std::string_view("{\"name\":\"O'Brien\",\"path\":\"a\\\\b\"}\n"));
    events.push_back(post);
    auto binary = request("put", "/upload");
    binary.requestHeaders = RequestEvent::Headers{{"Content-Type", "application/octet-stream"}};
    std::string bytes("\xFF\xFE\x00\x01\x80\r\n'", 8);
    binary.requestBody = base64Encode(std::string_view(bytes));
    events.push_back(binary);
    std::ofstream(dir / "body.bin", std::ios::binary) << bytes;

    FILE* server = popen(
        ("python3 " + (dir / "server.py").string() + " " + std::to_string(events.size())).c_str(),
        "r");
    ASSERT_TRUE(server);
    char line[1 << 16];
    ASSERT_TRUE(fgets(line, sizeof line, server));
    std::string origin = "http://127.0.0.1:" + std::string(line, strcspn(line, "\n"));

    for (auto& event : events) {
        std::string target = event.url;
        event.url = origin + target;
        // Exactly the command a user pastes, its comment on body.bin included.
        std::string script = event.curlCommand();
        std::ofstream(dir / "command.sh") << script << "\n";
        EXPECT_NO_THROW(test_support::runCommand("cd " + dir.string() + " && sh command.sh 2>&1"))
            << script;

        ASSERT_TRUE(fgets(line, sizeof line, server));
        Json received = parseJSON(line);
        EXPECT_EQ(received["method"], uppercased(event.method));
        EXPECT_EQ(received["target"], target);
        std::map<std::string, std::string> headers;
        for (const auto& header : received["headers"])
            headers[header[0]] = header[1];
        for (const auto& [name, value] : event.requestHeaders.value_or(RequestEvent::Headers{}))
            EXPECT_EQ(headers[name], value) << name;
        auto body = event.requestBody ? *base64Decode(*event.requestBody) : Bytes{};
        std::string hex;
        for (auto b : body) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        EXPECT_EQ(received["body"], hex) << target;
    }
    pclose(server);
    fs::remove_all(dir);
}

} // namespace request_display_tests
