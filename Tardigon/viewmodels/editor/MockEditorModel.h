#pragma once

// The mock editor without widgets: what its fields show for a rule, the JSON check under the
// body, "Format JSON", and the rule that saving makes from the fields.

#include "model/EndpointFailure.h"

#include <optional>
#include <string>
#include <string_view>

namespace tardigon {

// The mock a rule without one is edited and saved with: 200, JSON content type, empty body.
MockResponse defaultMock();

// The texts of the editor's fields.
struct MockEditorTexts {
    std::string pattern;
    std::string status;
    std::string delay;
    std::string contentType;
    std::string body;
    bool operator==(const MockEditorTexts&) const = default;
};

// What the fields show when the editor opens on `failure`.
MockEditorTexts mockEditorTexts(const EndpointFailure& failure);

enum class BodyValidity {
    none,    // nothing to say: not a JSON content type, or a blank body
    valid,   // "Valid JSON"
    invalid, // "Not valid JSON"
};
BodyValidity bodyValidity(std::string_view contentType, std::string_view body);
// The words shown for a validity; empty for `none`.
std::string_view validityText(BodyValidity validity);

// The body re-indented by two spaces per level, or nothing when it is not one JSON value.
std::optional<std::string> formattedJSON(std::string_view body);

struct MockSaveResult {
    enum class Problem {
        none,
        emptyPattern, // nothing is saved; the pattern field takes the focus
        badDelay,     // an infinite or not-a-number delay; the delay field takes the focus
        tooLarge,     // more than an app can be sent; the body takes the focus
    };
    Problem problem = Problem::none;
    std::optional<EndpointFailure> saved; // set exactly when there is no problem
    std::string message;                  // says what is wrong, for every problem but the pattern
};

// The rule saving makes from `failure` and the fields' texts: the trimmed pattern, kind mock, the
// delay (0 unless above 0), the status (200 unless a whole number), the body as typed and the
// content type replacing every "Content-Type" header in any letter case. A mock larger than an app
// can be sent (mockSizeProblem) is refused.
MockSaveResult savedMock(const EndpointFailure& failure, const MockEditorTexts& texts);

// A new, empty mock entry, as "Mock Response…" opens the editor with.
EndpointFailure newMockEntry();

} // namespace tardigon
