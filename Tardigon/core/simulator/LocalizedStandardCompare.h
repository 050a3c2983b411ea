#pragma once

#include <memory>
#include <string_view>

namespace tardigon {

// The order people expect of names in lists: Unicode's root collation whatever the process
// locale, runs of digits by their value ("iPhone 9" before "iPhone 16"), case not significant.
// One instance per thread or sort.
class LocalizedStandardCompare {
public:
    LocalizedStandardCompare();
    ~LocalizedStandardCompare();
    LocalizedStandardCompare(const LocalizedStandardCompare&) = delete;
    LocalizedStandardCompare& operator=(const LocalizedStandardCompare&) = delete;

    // < 0, 0 or > 0.
    int compare(std::string_view a, std::string_view b) const;
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tardigon
