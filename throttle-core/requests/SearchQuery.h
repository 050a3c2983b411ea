#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

    // A text that is `rest` with `line` in one of its lines, both prepared already: a needle
    // without a line feed is in the whole exactly when it is in one of the two, so only a needle
    // with one makes the whole text.
    template <class Make>
    requires std::is_invocable_v<Make&> DeferredText(const std::string& rest, std::string_view line,
                                                     Make&& make)
        : DeferredText(std::forward<Make>(make)) {
        parts_ = Parts{&rest, line};
    }

    const std::string& get() {
        if (!text_)
            text_ = &make_(context_, storage_);
        return *text_;
    }

    bool contains(std::string_view needle) {
        if (parts_ && !text_ && needle.find('\n') == std::string_view::npos)
            return parts_->rest->find(needle) != std::string::npos ||
                   parts_->line.find(needle) != std::string_view::npos;
        return get().find(needle) != std::string::npos;
    }

private:
    struct Parts {
        const std::string* rest;
        std::string_view line;
    };
    void* context_;
    const std::string& (*make_)(void*, std::string&);
    const std::string* text_ = nullptr;
    std::string storage_;
    std::optional<Parts> parts_;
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

    // `text` gives the request's search text (search_text::ofRequest with the same app name);
    // it is looked into only when a plain word or an unknown field needs it.
    bool matches(const RequestEvent& request, const std::optional<std::string>& appName,
                 DeferredText text) const;
    bool matches(const ConnectionInfo& connection) const;

    friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

} // namespace tardigon
