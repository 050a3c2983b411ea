#pragma once

// How the editors read a number typed into a field. Locale-free (Qt sets LC_NUMERIC from the
// environment, which would make "0,5" a number and "0.5" none under a comma locale), decimal
// only, and finite: "inf", "nan", "1e400" and hex floats never become values a rule would carry.

#include <string>
#include <string_view>

namespace tardigon {

struct FieldNumber {
    enum class Status {
        number,     // `value` holds a finite number
        unreadable, // not a decimal number, empty text included
        notFinite,  // reads as a number, but infinite, NaN or beyond the range of a double
    };
    Status status = Status::unreadable;
    double value = 0;

    bool isNumber() const { return status == Status::number; }
};

// `text` without spaces and tabs at either end.
std::string_view trimmedSpacesAndTabs(std::string_view text);

// The trimmed text read whole as one decimal number: an optional "+" or "-", digits with an
// optional point and an optional exponent.
FieldNumber parseFieldNumber(std::string_view text);

} // namespace tardigon
