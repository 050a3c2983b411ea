#pragma once

#include <stdexcept>
#include <string>

namespace tardigon {

// The one exception type of the project: its text is what a person is shown.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON value that does not have the form its type expects.
class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, typeMismatch, valueNotFound, dataCorrupted };
    DecodingError(Kind kind, std::string description)
        : Error(std::move(description)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A value that JSON cannot carry (a non-finite number).
class EncodingError : public Error {
public:
    using Error::Error;
};

} // namespace tardigon
