#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "model/ConnectionInfo.h"
#include "requests/RequestEvent.h"

namespace tardigon {

// A text made only when first asked for, at most once: the search text of a request, which a
// query of field terms alone never needs. Holds a reference to the maker, so it lives no longer
// than the call it is passed to.
class DeferredText {
public:
    template <class Make>
    requires std::is_invocable_v<Make&>
    DeferredText(Make&& make) // NOLINT(google-explicit-constructor): passed as a plain lambda
        : context_(const_cast<void*>(static_cast<const void*>(std::addressof(make)))),
          make_([](void* context, std::string& storage) -> const std::string& {
              auto& maker = *static_cast<std::remove_reference_t<Make>*>(context);
              if constexpr (std::is_lvalue_reference_v<std::invoke_result_t<Make&>>) {
                  return maker();
              } else {
                  storage = maker();
                  return storage;
              }
          }) {}

    const std::string& get() {
        if (!text_)
            text_ = &make_(context_, storage_);
        return *text_;
    }

private:
    void* context_;
    const std::string& (*make_)(void*, std::string&);
    const std::string* text_ = nullptr;
    std::string storage_;
};

// The search language of the traffic lists: plain words and field terms such as "status:4xx"
// or "-is:mocked", parsed once and matched against many requests or connections.
struct SearchQuery {
    struct Term {
        std::optional<std::string> field; // lowercased; absent for a plain word
        std::string value;                // lowercased, without double quotes, never empty
        bool isNegated = false;

        friend bool operator==(const Term&, const Term&) = default;
    };

    static constexpr std::array<std::string_view, 12> requestFields{
        "method", "status", "host",   "path", "url",         "app",
        "is",     "type",   "header", "body", "larger-than", "slower-than"};
    static constexpr std::array<std::string_view, 6> connectionFields{
        "host", "kind", "is", "process", "port", "larger-than"};

    std::vector<Term> terms;

    SearchQuery() = default;
    explicit SearchQuery(std::string_view text);

    bool isEmpty() const { return terms.empty(); }
    bool hasFilters() const;

    // `text` gives the request's search text (RequestSearchIndex::text with the same app name);
    // it is asked for only when a plain word or an unknown field needs it.
    bool matches(const RequestEvent& request, const std::optional<std::string>& appName,
                 DeferredText text) const;
    bool matches(const ConnectionInfo& connection) const;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

} // namespace tardigon
