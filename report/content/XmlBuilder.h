// The small XML element builder of the log export: elements with attributes
// in the order added and nested children, rendered with two spaces of indent a
// level. Portable: the code page of the report's bytes is asked of a function
// the caller gives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The Unicode code point of the character that starts with a byte above 127
// in the report's code page; used: how many of the available bytes (at least
// 1) it takes, as a code page of two-byte characters has them.
using TCodePointOf = uint32_t (*)(const uint8_t* bytes, size_t available, size_t& used);
// Latin-1: each byte is its code point.
uint32_t Latin1CodePoint(const uint8_t* bytes, size_t available, size_t& used);

// Text for an attribute value, well-formed whatever the bytes: markup
// characters, controls and bytes above 126 as character references of three
// digits at least ("&#013;&#010;" for a line break); bytes above 127 through
// the code page; controls XML cannot hold (all but tab, line feed and carriage
// return) as U+FFFD, the replacement character.
std::string XmlEscape(const std::string& text, TCodePointOf codePointOf = Latin1CodePoint);

class TXMLItem;
// Elements owned in their order.
using TXMLItems = std::vector<std::unique_ptr<TXMLItem>>;

class TXMLItem {
public:
    explicit TXMLItem(std::string name, TCodePointOf codePointOf = Latin1CodePoint)
        : name_(std::move(name)), codePointOf_(codePointOf) {}

    const std::string& Name() const { return name_; }
    TXMLItem* Parent() const { return parent_; }
    size_t ChildCount() const { return children_.size(); }
    TXMLItem* Child(size_t index) const { return children_.at(index).get(); }

    // Appends name="value" (escaped); a name may come twice.
    void AddAttribute(const std::string& name, const std::string& value);
    // A new last child.
    TXMLItem* AddChild(const std::string& name);
    // The element and its children, each line ending with CR LF.
    std::string ToXML() const { return Render(""); }

private:
    std::string Render(const std::string& indent) const;

    std::string name_;
    std::string attributes_;
    TCodePointOf codePointOf_;
    TXMLItem* parent_ = nullptr;
    TXMLItems children_;
};
