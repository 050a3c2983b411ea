#include "viewmodels/editor/MockEditorModel.h"

#include "model/Numbers.h"
#include "model/Unicode.h"
#include "requests/JSONValue.h"
#include "viewmodels/common/Formatters.h"
#include "viewmodels/editor/FieldNumber.h"

#include <iterator>

namespace tardigon {

namespace {

constexpr std::string_view contentTypeHeader = "Content-Type";

bool isJSONText(std::string_view body) {
    try {
        JSONValue::parse(body);
        return true;
    } catch (const JSONValue::ParseError&) {
        return false;
    }
}

} // namespace

MockResponse defaultMock() {
    MockResponse mock;
    mock.status = 200;
    mock.headers = {{std::string(contentTypeHeader), "application/json"}};
    return mock;
}

MockEditorTexts mockEditorTexts(const EndpointFailure& failure) {
    const MockResponse mock = failure.mock.value_or(defaultMock());
    MockEditorTexts texts;
    texts.pattern = failure.pattern;
    texts.status = std::to_string(mock.status);
    texts.delay = failure.value > 0 ? fieldNumberText(failure.value) : std::string();
    texts.contentType = mock.contentType().value_or(std::string());
    texts.body = mock.body;
    return texts;
}

BodyValidity bodyValidity(std::string_view contentType, std::string_view body) {
    if (!contentType.empty() && lowercased(contentType).find("json") == std::string::npos)
        return BodyValidity::none;
    if (trimming(body, isWhiteSpace).empty())
        return BodyValidity::none;
    return isJSONText(body) ? BodyValidity::valid : BodyValidity::invalid;
}

std::string_view validityText(BodyValidity validity) {
    switch (validity) {
    case BodyValidity::valid:
        return "Valid JSON";
    case BodyValidity::invalid:
        return "Not valid JSON";
    case BodyValidity::none:
        break;
    }
    return {};
}

std::optional<std::string> formattedJSON(std::string_view body) {
    try {
        return JSONValue::parse(body).pretty("  ").text;
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
}

MockSaveResult savedMock(const EndpointFailure& failure, const MockEditorTexts& texts) {
    const std::string_view pattern = trimmedSpacesAndTabs(texts.pattern);
    if (pattern.empty())
        return {MockSaveResult::Problem::emptyPattern, std::nullopt, {}};

    // A delay that reads as a number but is not finite could not be encoded into the rule, and
    // the save would be lost later; it is refused here instead. Other unreadable text means none.
    double delay = 0;
    const FieldNumber number = parseFieldNumber(texts.delay);
    if (number.status == FieldNumber::Status::notFinite)
        return {MockSaveResult::Problem::badDelay, std::nullopt,
                "The delay must be a finite number of seconds."};
    if (number.isNumber() && number.value > 0)
        delay = number.value;

    MockResponse mock = failure.mock.value_or(defaultMock());
    mock.status = parseInt64(trimmedSpacesAndTabs(texts.status)).value_or(200);
    mock.body = texts.body;
    std::erase_if(mock.headers, [](const auto& header) {
        return equalsIgnoringCase(header.first, contentTypeHeader);
    });
    const std::string_view contentType = trimmedSpacesAndTabs(texts.contentType);
    if (!contentType.empty())
        mock.headers[std::string(contentTypeHeader)] = std::string(contentType);

    EndpointFailure saved = failure;
    saved.pattern = std::string(pattern);
    saved.kind = EndpointFailure::Kind::mock;
    saved.value = delay;
    saved.mock = std::move(mock);
    std::string tooLarge = mockSizeProblem(saved);
    if (!tooLarge.empty())
        return {MockSaveResult::Problem::tooLarge, std::nullopt, std::move(tooLarge)};
    return {MockSaveResult::Problem::none, std::move(saved), {}};
}

EndpointFailure newMockEntry() {
    EndpointFailure entry;
    entry.id = UUID::random();
    entry.kind = EndpointFailure::Kind::mock;
    entry.value = 0;
    entry.mock = defaultMock();
    return entry;
}

} // namespace tardigon
