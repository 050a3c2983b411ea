// Input: a URL, then after the first NUL byte an optional request body. Every reader either
// refuses with a Failure or gives values that JSON can carry.

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "requests/AutomationRequest.h"

using namespace tardigon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t nul = input.find('\0');
    std::string_view url = input.substr(0, nul);
    std::optional<std::string_view> body;
    if (nul != std::string_view::npos)
        body = input.substr(nul + 1);

    std::optional<AutomationRequest> request;
    try {
        request.emplace(url, body);
    } catch (const AutomationRequest::Failure&) {
        return 0;
    }
    auto attempt = [](auto read) {
        try {
            read();
        } catch (const AutomationRequest::Failure&) {
        }
    };
    (void)request->enables();
    attempt([&] {
        if (auto c = request->conditions(NetworkConditions::unrestricted(),
                                         NetworkConditions::presets()))
            (void)encode(*c);
    });
    attempt([&] {
        if (auto f = request->failureMode(); f && *f)
            (void)encode(**f);
    });
    attempt([&] {
        if (auto h = request->hostFilter(); h && *h)
            (void)encode(**h);
    });
    attempt([&] { (void)encode(request->endpointFailure()); });
    return 0;
}
