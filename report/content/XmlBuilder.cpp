/*
 * Escapes report text into XML attribute values and builds a tree of elements that renders itself
 * as indented text. Each TXMLItem keeps its attributes as one pre-rendered string, owns its
 * children and points back to its parent. AddChild hands the parent's code-page function down, so
 * a whole tree escapes alike, and ToXML walks the tree depth-first through Render.
 */
#include "report/content/XmlBuilder.h"

#include <algorithm>
#include <cstdio>

uint32_t Latin1CodePoint(const uint8_t* bytes, size_t, size_t& used) {
    used = 1;
    return bytes[0];
}

namespace {

void AppendReference(std::string& out, uint32_t codePoint) {
    char reference[16];
    // Decimal with at least three digits: 10 gives "&#010;" and 65533 gives "&#65533;"; 16 bytes
    // hold the longest, the seven digits of U+10FFFF plus "&#;".
    std::snprintf(reference, sizeof reference, "&#%03u;", static_cast<unsigned>(codePoint));
    out += reference;
}

// Characters XML 1.0 can carry: tab, line feed, carriage return, and from
// U+0020 on, but for the surrogates and the two non-characters at the end of
// the basic plane.
bool XmlCharacter(uint32_t c) {
    return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

} // namespace

std::string XmlEscape(const std::string& text, TCodePointOf codePointOf) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto byte = static_cast<uint8_t>(ch);
        const bool markup =
            byte == '"' || byte == '&' || byte == '\'' || byte == '<' || byte == '>';
        if (byte >= 32 && byte <= 126 && !markup) {
            out += ch;
            continue;
        }
        uint32_t codePoint = byte;
        if (byte >= 128) {
            size_t used = 1;
            codePoint = codePointOf(reinterpret_cast<const uint8_t*>(text.data()) + i,
                                    text.size() - i, used);
            // Clamps used to between 1 and the bytes left, so the loop always advances and never
            // runs past the end; the -1 offsets the loop's own ++i, so used 2 at i resumes at i +
            // 2.
            i += std::min(std::max<size_t>(used, 1), text.size() - i) - 1;
        }
        if (!XmlCharacter(codePoint))
            codePoint = 0xFFFD;
        AppendReference(out, codePoint);
    }
    return out;
}

void TXMLItem::AddAttribute(const std::string& name, const std::string& value) {
    attributes_ += " " + name + "=\"" + XmlEscape(value, codePointOf_) + "\"";
}

TXMLItem* TXMLItem::AddChild(const std::string& name) {
    // Each child sits behind a unique_ptr and keeps its address while the vector grows, so the
    // returned pointer stays valid as long as this element lives.
    children_.push_back(std::make_unique<TXMLItem>(name, codePointOf_));
    children_.back()->parent_ = this;
    return children_.back().get();
}

std::string TXMLItem::Render(const std::string& indent) const {
    std::string text = indent + "<" + name_ + attributes_;
    if (children_.empty())
        return text + "/>\r\n";
    text += ">\r\n";
    for (const auto& child : children_)
        text += child->Render(indent + "  ");
    return text + indent + "</" + name_ + ">\r\n";
}
