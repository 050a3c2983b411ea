#include "ProbeConfig.h"

#include <algorithm>

#include "model/Numbers.h"
#include "requests/EndpointPattern.h"

namespace tardigon {

bool isTruthy(const nlohmann::json& value) {
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<std::int64_t>() != 0;
    if (value.is_number_float())
        return value.get<double>() != 0;
    return false;
}

double leniently(const nlohmann::json& value) {
    if (value.is_number())
        return value.get<double>();
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (!value.is_string())
        return 0;
    const auto& text = value.get_ref<const std::string&>();
    // The longest leading run that reads as a number, like a C conversion would take.
    std::size_t begin = text.find_first_not_of(" \t\n");
    if (begin == std::string::npos)
        return 0;
    std::size_t end = text.find_first_not_of("0123456789+-.eE", begin);
    std::string_view rest(text.data() + begin,
                          (end == std::string::npos ? text.size() : end) - begin);
    rest = rest.substr(0, 64); // a longer run is no number anyone meant
    while (!rest.empty()) {
        if (auto number = parseCDouble(rest))
            return *number;
        rest.remove_suffix(1);
    }
    return 0;
}

std::optional<ProbeConfigUpdate> readConfigReply(long httpStatus, std::string_view body) {
    if (httpStatus != 200)
        return std::nullopt;
    // The reply comes from outside: a value nested deeper than the core's limit is refused while
    // it is read, because copying or writing one would recurse down the whole stack.
    constexpr int maximumNesting = 512;
    bool tooDeep = false;
    nlohmann::json::parser_callback_t limit = [&tooDeep](int depth, nlohmann::json::parse_event_t,
                                                         nlohmann::json&) {
        if (depth > maximumNesting)
            tooDeep = true;
        return !tooDeep;
    };
    auto reply = nlohmann::json::parse(body, limit, false);
    if (tooDeep || !reply.is_object())
        return std::nullopt;
    auto failures = reply.find("failures");
    if (failures == reply.end() || !failures->is_array())
        return std::nullopt;
    ProbeConfigUpdate update;
    for (const auto& entry : *failures) {
        if (!entry.is_object())
            continue;
        ProbeEndpointFailure failure;
        if (auto pattern = entry.find("pattern"); pattern != entry.end() && pattern->is_string())
            failure.pattern = pattern->get<std::string>();
        if (auto kind = entry.find("kind"); kind != entry.end() && kind->is_string())
            failure.kind = kind->get<std::string>();
        if (auto value = entry.find("value"); value != entry.end())
            failure.value = leniently(*value);
        if (auto mock = entry.find("mock"); mock != entry.end() && mock->is_object())
            failure.mock = *mock;
        update.failures.push_back(std::move(failure));
    }
    if (auto offline = reply.find("offline"); offline != reply.end())
        update.offline = isTruthy(*offline);
    return update;
}

const ProbeEndpointFailure* failureMatching(const std::vector<ProbeEndpointFailure>& failures,
                                            std::string_view url) {
    for (const auto& failure : failures)
        if (endpointPatternMatches(failure.pattern, url))
            return &failure;
    return nullptr;
}

int reportPortFrom(const char* value) {
    if (value == nullptr)
        return defaultReportPort;
    const char* c = value;
    while (*c == ' ' || (*c >= '\t' && *c <= '\r'))
        ++c;
    bool negative = *c == '-';
    if (*c == '+' || *c == '-')
        ++c;
    long long number = 0;
    for (; *c >= '0' && *c <= '9'; ++c)
        number = std::min<long long>(number * 10 + (*c - '0'), 1LL << 40); // saturates, no UB
    return static_cast<int>(negative ? -std::min<long long>(number, 1)
                                     : std::min<long long>(number, 1 << 30));
}

} // namespace tardigon
