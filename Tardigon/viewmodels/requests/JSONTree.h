#pragma once

// The rows of the JSON body tree, built lazily from a parsed body, and the rules of their cells:
// key and value texts and colours, tooltips, the texts the context menu copies, and the test that
// picks out image URLs for a preview. Qt-free.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "requests/JSONValue.h"
#include "viewmodels/common/SemanticColor.h"

namespace tardigon {

// One row. Values are not copied: a node points into the tree's root value, which the tree
// keeps alive.
class JSONNode {
public:
    JSONNode(std::string label, const JSONValue* value, std::string path, const JSONNode* parent,
             std::size_t row = 0);

    const std::string& label() const { return label_; }
    const JSONValue& value() const { return *value_; }
    const std::string& path() const { return path_; }
    // The row above this one; null for the invisible root.
    const JSONNode* parent() const { return parent_; }
    // The position among the parent's children.
    std::size_t row() const { return row_; }

    // Children are made on first use and kept.
    std::size_t childCount() const;
    JSONNode* child(std::size_t index) const;
    // Objects and arrays, empty ones too.
    bool isExpandable() const { return value_->isContainer(); }

private:
    void buildChildren() const;
    std::string label_;
    const JSONValue* value_;
    std::string path_;
    const JSONNode* parent_;
    std::size_t row_;
    mutable std::optional<std::vector<std::unique_ptr<JSONNode>>> children_;
};

class JSONTree {
public:
    explicit JSONTree(JSONValue value);
    JSONNode& root() { return *root_; }
    const JSONNode& root() const { return *root_; }

    // Top-level containers open one level when there are at most this many top-level rows.
    static constexpr std::size_t autoExpandLimit = 12;
    bool expandsTopLevelRows() const { return root_->childCount() <= autoExpandLimit; }

private:
    std::unique_ptr<JSONValue> value_;
    std::unique_ptr<JSONNode> root_;
};

// Cell texts are cut at this many characters (a body may hold one string of 512 KB).
inline constexpr std::size_t cellTextLimit = 1000;
// `text` cut after `limit` characters with "…" appended; unchanged when short enough.
std::string cutText(std::string_view text, std::size_t limit = cellTextLimit);

struct JSONCell {
    std::string text;
    SemanticColor color = SemanticColor::label;
    std::optional<std::string> toolTip;
    friend bool operator==(const JSONCell&, const JSONCell&) = default;
};

// Array indices read muted, every other key purple.
JSONCell keyCell(const JSONNode& node);
// The value's summary coloured by kind; scalars that are not image URLs carry it as tooltip.
JSONCell valueCell(const JSONValue& value);

// What "Copy Value" copies: a string's bare text, else the value's JSON with two-space indent.
std::string copyValueText(const JSONValue& value);

// The image-URL test: http(s) URLs with a host whose path ends in an image extension or whose
// host and path contain a hint word, and data:image/ URLs of any length. The trimmed text.
std::optional<std::string> imageURL(const JSONValue& value);

// Lower-case path extensions that name images.
const std::vector<std::string_view>& imageExtensions();
// The lower-cased path extension of a URL, empty when it has none or does not parse.
std::string pathExtension(std::string_view url);

} // namespace tardigon
