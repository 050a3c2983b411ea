#pragma once

#include <string>

#include "model/Error.h"

namespace tardigon {

// A simulator control command that failed; its text is what the catalog shows.
class CatalogError : public Error {
public:
    enum class Kind {
        commandFailed, // ran and exited with a status other than 0
        notStarted,    // the tool exists but could not be started (the system's error text)
        toolMissing,   // no xcrun on this computer
        timedOut,      // outlived its time limit and was stopped
        refused,       // not run: an argument or the probe library was not fit to pass on
    };

    explicit CatalogError(std::string description, Kind kind = Kind::commandFailed)
        : Error(std::move(description)), kind_(kind) {}

    std::string description() const { return what(); }
    Kind kind() const { return kind_; }

    bool operator==(const CatalogError& other) const {
        return kind_ == other.kind_ && description() == other.description();
    }

private:
    Kind kind_;
};

} // namespace tardigon
