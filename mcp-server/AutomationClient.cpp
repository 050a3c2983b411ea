#include "AutomationClient.h"

#include <charconv>

#include <curl/curl.h>

#include "model/Unicode.h"

namespace tardigon {

std::int64_t automationPort(const char* environmentValue) {
    if (!environmentValue)
        return defaultAutomationPort;
    std::string_view text(environmentValue);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return defaultAutomationPort;
    for (char c : text)
        if (c < '0' || c > '9')
            return defaultAutomationPort;
    // Parse the digits with their sign so that the most negative 64-bit value still fits.
    std::string digits;
    digits.reserve(text.size() + 1);
    if (negative)
        digits.push_back('-');
    digits.append(text);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        return defaultAutomationPort;
    return value;
}

namespace {

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

} // namespace

AutomationClient::AutomationClient(std::int64_t port, std::chrono::milliseconds timeout)
    : port_(port), timeout_(timeout), handle_(curl_easy_init()) {}

AutomationClient::~AutomationClient() {
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string AutomationClient::unreachable(std::string_view reason) const {
    return "Couldn't reach Tardigon on 127.0.0.1:" + std::to_string(port_) +
           ". Open the app and turn on Allow Automation (its tray icon or its window's Tardigon "
           "menu \u203A Automation). " +
           std::string(reason);
}

CallResult AutomationClient::call(const std::string& command, const Json& arguments) {
    // A port number that no socket can have fails like a refused connection, naming the port.
    if (port_ < 1 || port_ > 65535)
        return {unreachable("Port " + std::to_string(port_) + " is not a valid TCP port."), true};
    auto* curl = static_cast<CURL*>(handle_);
    if (!curl)
        return {unreachable("The HTTP client could not be started."), true};

    std::string body;
    try {
        body = encodeJSONText(arguments);
    } catch (const EncodingError&) {
        body.clear();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/" + command;
    HeaderList headers;
    headers.add(std::string(automationHeader) + ": mcp");
    headers.add("Content-Type: application/json");
    headers.add("Expect:"); // no 100-continue round trip for larger bodies

    std::string received;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"); // the endpoint is on loopback, never proxied
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
        return {unreachable(reason), true};
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return {replacingInvalidUTF8(received), status >= 400};
}

} // namespace tardigon
