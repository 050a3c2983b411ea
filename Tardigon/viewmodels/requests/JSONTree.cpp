#include "viewmodels/requests/JSONTree.h"

#include "model/Numbers.h"
#include "model/URLComponents.h"
#include "model/Unicode.h"

#include <algorithm>
#include <array>

namespace tardigon {

JSONNode::JSONNode(std::string label, const JSONValue* value, std::string path,
                   const JSONNode* parent, std::size_t row)
    : label_(std::move(label)), value_(value), path_(std::move(path)), parent_(parent), row_(row) {}

void JSONNode::buildChildren() const {
    if (children_)
        return;
    children_.emplace();
    if (const auto* members = std::get_if<JSONValue::Object>(&value_->value)) {
        children_->reserve(members->size());
        for (const auto& member : *members)
            children_->push_back(std::make_unique<JSONNode>(member.key, &member.value,
                                                            JSONValue::path(path_, member.key),
                                                            this, children_->size()));
    } else if (const auto* elements = std::get_if<JSONValue::Array>(&value_->value)) {
        children_->reserve(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i)
            children_->push_back(std::make_unique<JSONNode>(std::to_string(i), &(*elements)[i],
                                                            JSONValue::path(path_, i), this, i));
    }
}

std::size_t JSONNode::childCount() const {
    // Counting needs no nodes.
    if (children_)
        return children_->size();
    if (const auto* members = std::get_if<JSONValue::Object>(&value_->value))
        return members->size();
    if (const auto* elements = std::get_if<JSONValue::Array>(&value_->value))
        return elements->size();
    return 0;
}

JSONNode* JSONNode::child(std::size_t index) const {
    buildChildren();
    return index < children_->size() ? (*children_)[index].get() : nullptr;
}

JSONTree::JSONTree(JSONValue value)
    : value_(std::make_unique<JSONValue>(std::move(value))),
      root_(std::make_unique<JSONNode>(std::string(), value_.get(), std::string(), nullptr)) {}

std::string cutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return std::string(text);
    const std::string valid = isValidUTF8(text) ? std::string() : replacingInvalidUTF8(text);
    const std::string_view whole = valid.empty() ? text : std::string_view(valid);
    const std::string_view prefix = prefixCharacters(whole, limit);
    if (prefix.size() == whole.size())
        return std::string(whole);
    return std::string(prefix) + "…";
}

JSONCell keyCell(const JSONNode& node) {
    const JSONNode* parent = node.parent();
    const bool isIndex = parent &&
                         std::holds_alternative<JSONValue::Array>(parent->value().value) &&
                         parseInt64(node.label()).has_value();
    return {cutText(node.label()),
            isIndex ? SemanticColor::secondaryLabel : SemanticColor::systemPurple, std::nullopt};
}

JSONCell valueCell(const JSONValue& value) {
    SemanticColor color = SemanticColor::systemOrange;
    if (value.isContainer())
        color = SemanticColor::secondaryLabel;
    else if (std::holds_alternative<std::string>(value.value))
        color = SemanticColor::systemRed;
    else if (std::holds_alternative<JSONValue::Number>(value.value))
        color = SemanticColor::systemBlue;
    std::string summary;
    const auto* text = std::get_if<std::string>(&value.value);
    // A string of megabytes is cut from a prefix that surely holds the characters shown (at
    // most four bytes each), never copied whole.
    if (text && text->size() > 4 * cellTextLimit + 4)
        summary = "\"" + text->substr(0, 4 * cellTextLimit + 4);
    else
        summary = value.summary();
    JSONCell cell{cutText(summary), color, std::nullopt};
    if (!value.isContainer() && !imageURL(value))
        cell.toolTip = cell.text;
    return cell;
}

std::string copyValueText(const JSONValue& value) {
    if (const auto* text = std::get_if<std::string>(&value.value))
        return *text;
    return value.pretty("  ").text;
}

const std::vector<std::string_view>& imageExtensions() {
    static const std::vector<std::string_view> extensions{"png",  "jpg",  "jpeg", "gif", "webp",
                                                          "heic", "heif", "avif", "bmp", "tif",
                                                          "tiff", "ico",  "svg"};
    return extensions;
}

namespace {

constexpr std::array<std::string_view, 10> imageHintWords{
    "image", "img", "avatar", "photo", "thumbnail", "thumb", "icon", "logo", "picture", "media"};

std::string extensionOfPath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    std::string ext(last.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

bool isTrimmed(char32_t c) {
    return isWhiteSpace(c);
}

} // namespace

std::string pathExtension(std::string_view url) {
    const auto components = URLComponents::parse(url);
    return components ? extensionOfPath(components->path) : std::string();
}

std::optional<std::string> imageURL(const JSONValue& value) {
    const auto* raw = std::get_if<std::string>(&value.value);
    if (!raw)
        return std::nullopt;
    const std::string_view text = trimming(*raw, isTrimmed);
    if (lowercased(text.substr(0, 11)) == "data:image/") {
        if (!URLComponents::parse(text))
            return std::nullopt;
        return std::string(text);
    }
    if (text.size() >= 4096 || text.find(' ') != std::string_view::npos)
        return std::nullopt;
    const auto components = URLComponents::parse(text);
    if (!components || !components->host)
        return std::nullopt;
    const std::string scheme = lowercased(components->scheme);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    const std::string ext = extensionOfPath(components->path);
    const auto& extensions = imageExtensions();
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end())
        return std::string(text);
    const std::string haystack = lowercased(*components->host + components->path);
    for (const auto word : imageHintWords)
        if (haystack.find(word) != std::string::npos)
            return std::string(text);
    return std::nullopt;
}

} // namespace tardigon
