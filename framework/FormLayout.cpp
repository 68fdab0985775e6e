/*
 * Parses a form layout text into a tree of TLayoutObject nodes, each with a name, a class name,
 * properties and nested objects. The typed accessors then check a property's value kind before
 * returning it. The Parser holds a reference to the text, a read position and the current line
 * number. ParseRoot, ParseObject and ParseValue descend recursively. Every error goes through
 * Fail, which throws EReadError prefixed with a line number. Lines whose first non-blank character
 * is # are comments, and each object header, property and end must finish its line.
 */
#include "framework/FormLayout.h"

#include "framework/SysUtils.h"

#include <cctype>
#include <climits>

namespace {

// This caps the recursion of ParseObject, so a deeply nested text ends in an error rather than
// using up the stack.
constexpr int kMaxDepth = 32;

[[noreturn]] void Fail(int line, const std::string& what) {
    throw EReadError("line " + std::to_string(line) + ": " + what);
}

bool IsIdentStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool IsIdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

class Parser {
public:
    // Only a reference is kept, so the text must outlive the parser. ParseFormLayout uses the
    // parser within a single expression.
    explicit Parser(const std::string& text) : text_(text) {}

    TLayoutObject ParseRoot() {
        SkipBlank();
        if (AtEnd())
            Fail(line_, "the layout is empty");
        // The root object is parsed at depth 0. Only one root is allowed, and anything but blank
        // or comment lines after its end fails.
        TLayoutObject root = ParseObject(0);
        SkipBlank();
        if (!AtEnd())
            Fail(line_, "text after the end of the root object");
        return root;
    }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Peek() const { return AtEnd() ? '\0' : text_[pos_]; }

    // Skips spaces, line breaks and comment lines.
    void SkipBlank() {
        while (!AtEnd()) {
            char c = text_[pos_];
            if (c == '\n') {
                ++line_;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '#' && AtLineStart()) {
                while (!AtEnd() && text_[pos_] != '\n')
                    ++pos_;
            } else {
                break;
            }
        }
    }

    bool AtLineStart() const {
        size_t i = pos_;
        while (i > 0 && (text_[i - 1] == ' ' || text_[i - 1] == '\t'))
            --i;
        return i == 0 || text_[i - 1] == '\n';
    }

    void SkipSpaces() {
        while (!AtEnd() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\r'))
            ++pos_;
    }

    void ExpectLineEnd() {
        SkipSpaces();
        // Trailing spaces are allowed, and a line break or the end of the text ends the line. The
        // newline itself is left for SkipBlank to count.
        if (!AtEnd() && text_[pos_] != '\n')
            Fail(line_, "unexpected text \"" + RestOfLine() + "\"");
    }

    std::string RestOfLine() const {
        size_t end = text_.find('\n', pos_);
        // When no newline follows, npos as the count takes the rest of the text. Trailing carriage
        // returns and spaces are dropped from the message.
        std::string rest = text_.substr(pos_, end == std::string::npos ? end : end - pos_);
        while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' '))
            rest.pop_back();
        return rest;
    }

    std::string Identifier(bool dotted) {
        if (!IsIdentStart(Peek()))
            Fail(line_, "a name is expected");
        size_t start = pos_;
        // Dots are accepted only for property names such as Font.Height. The first character must
        // still be a letter or underscore.
        while (!AtEnd() && (IsIdentChar(text_[pos_]) || (dotted && text_[pos_] == '.')))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    TLayoutObject ParseObject(int depth) {
        if (depth > kMaxDepth)
            Fail(line_, "objects nested too deeply");
        TLayoutObject obj;
        obj.Line = line_;
        // An object header has the form object Name: Class, with optional spaces around the colon.
        if (Identifier(false) != "object")
            Fail(line_, "\"object\" is expected");
        SkipSpaces();
        obj.Name = Identifier(false);
        SkipSpaces();
        if (Peek() != ':')
            Fail(line_, "\":\" is expected after the object name");
        ++pos_;
        SkipSpaces();
        obj.ClassName = Identifier(false);
        ExpectLineEnd();
        for (;;) {
            SkipBlank();
            // A missing end is reported at the line where the object began, not at the end of the
            // text.
            if (AtEnd())
                Fail(obj.Line, "object " + obj.Name + " has no \"end\"");
            // The position is saved so that a nested object is parsed again from its own object
            // keyword by the recursive call.
            size_t save = pos_;
            std::string word = Identifier(true);
            if (word == "end") {
                ExpectLineEnd();
                return obj;
            }
            if (word == "object") {
                pos_ = save;
                obj.Children.push_back(ParseObject(depth + 1));
                continue;
            }
            TLayoutProperty prop;
            prop.Name = word;
            prop.Line = line_;
            SkipSpaces();
            if (Peek() != '=')
                Fail(line_, "\"=\" is expected after " + word);
            ++pos_;
            SkipSpaces();
            prop.Value = ParseValue();
            ExpectLineEnd();
            obj.Properties.push_back(std::move(prop));
        }
    }

    TLayoutValue ParseValue() {
        TLayoutValue v;
        char c = Peek();
        if (c == '"') {
            v.Kind = TLayoutValue::TKind::String;
            v.Text = QuotedString();
        } else if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            v.Kind = TLayoutValue::TKind::Integer;
            v.Integer = Integer();
        } else if (c == '[') {
            v.Kind = TLayoutValue::TKind::Set;
            ++pos_;
            SkipSpaces();
            // A set stays on one line and may be empty. Items are bare names separated by commas,
            // and a line break before ] fails as a missing name.
            while (Peek() != ']') {
                v.Items.push_back(Identifier(false));
                SkipSpaces();
                if (Peek() == ',') {
                    ++pos_;
                    SkipSpaces();
                } else if (Peek() != ']') {
                    Fail(line_, "\",\" or \"]\" is expected in a set");
                }
            }
            ++pos_;
        } else if (c == '(') {
            v.Kind = TLayoutValue::TKind::StringList;
            const int opened = line_;
            ++pos_;
            // A string list may span lines. Blank and comment lines between items are skipped, and
            // an unclosed list is reported at the line of its opening parenthesis.
            for (;;) {
                SkipBlank();
                if (AtEnd())
                    Fail(opened, "\")\" is expected to close the list");
                if (Peek() == ')') {
                    ++pos_;
                    break;
                }
                if (Peek() != '"')
                    Fail(line_, "a string is expected in the list");
                v.Items.push_back(QuotedString());
            }
        } else if (IsIdentStart(c)) {
            v.Kind = TLayoutValue::TKind::Identifier;
            v.Text = Identifier(false);
        } else {
            Fail(line_, "a value is expected");
        }
        return v;
    }

    std::string QuotedString() {
        ++pos_; // opening quote
        std::string s;
        for (;;) {
            if (AtEnd() || text_[pos_] == '\n')
                Fail(line_, "the string is not closed");
            char c = text_[pos_++];
            if (c == '"')
                return s;
            // Only a quote and a backslash can be escaped. Any other character after a backslash
            // fails rather than being kept literally.
            if (c == '\\') {
                if (AtEnd() || (text_[pos_] != '"' && text_[pos_] != '\\'))
                    Fail(line_, "only \\\" and \\\\ may follow a backslash");
                c = text_[pos_++];
            }
            s += c;
        }
    }

    int64_t Integer() {
        bool negative = false;
        if (Peek() == '-') {
            negative = true;
            ++pos_;
        }
        if (!std::isdigit(static_cast<unsigned char>(Peek())))
            Fail(line_, "a digit is expected");
        int64_t value = 0;
        while (std::isdigit(static_cast<unsigned char>(Peek()))) {
            value = value * 10 + (text_[pos_++] - '0');
            // The limit is checked after each digit, so the value never grows past one digit
            // beyond 4294967295 and cannot overflow int64. The accepted range is therefore
            // -4294967295 to 4294967295.
            if (value > static_cast<int64_t>(UINT32_MAX))
                Fail(line_, "the number is too large");
        }
        // A number followed directly by a letter, digit or underscore, as in 12px, is refused.
        if (IsIdentChar(Peek()))
            Fail(line_, "a number must not run into a name");
        return negative ? -value : value;
    }

    const std::string& text_;
    size_t pos_ = 0;
    int line_ = 1;
};

[[noreturn]] void WrongKind(const TLayoutProperty& p, const char* expected) {
    Fail(p.Line, "property " + p.Name + ": " + expected + " expected");
}

} // namespace

TLayoutObject ParseFormLayout(const std::string& text) {
    return Parser(text).ParseRoot();
}

int32_t LayoutInteger(const TLayoutProperty& p) {
    if (p.Value.Kind != TLayoutValue::TKind::Integer)
        WrongKind(p, "an integer");
    // Integer parsing allows magnitudes up to 4294967295, so 4294967295 parses but fails here as
    // out of range for 32 bits.
    if (p.Value.Integer < INT32_MIN || p.Value.Integer > INT32_MAX)
        Fail(p.Line, "property " + p.Name + ": the value is out of range");
    return static_cast<int32_t>(p.Value.Integer);
}

bool LayoutBoolean(const TLayoutProperty& p) {
    // Only the exact names True and False are accepted; true or 1 fail with the wrong-kind
    // message.
    if (p.Value.Kind == TLayoutValue::TKind::Identifier) {
        if (p.Value.Text == "True")
            return true;
        if (p.Value.Text == "False")
            return false;
    }
    WrongKind(p, "True or False");
}

// The returned reference points into the property, so it is valid only while the layout tree
// lives.
const std::string& LayoutString(const TLayoutProperty& p) {
    if (p.Value.Kind != TLayoutValue::TKind::String)
        WrongKind(p, "a string");
    return p.Value.Text;
}

const std::string& LayoutIdentifier(const TLayoutProperty& p) {
    if (p.Value.Kind != TLayoutValue::TKind::Identifier)
        WrongKind(p, "a name");
    return p.Value.Text;
}

const std::vector<std::string>& LayoutSet(const TLayoutProperty& p) {
    if (p.Value.Kind != TLayoutValue::TKind::Set)
        WrongKind(p, "a set");
    return p.Value.Items;
}

const std::vector<std::string>& LayoutStringList(const TLayoutProperty& p) {
    if (p.Value.Kind != TLayoutValue::TKind::StringList)
        WrongKind(p, "a list of strings");
    return p.Value.Items;
}
