/*
 * Parses a text of [Options], [Texts] and [Filters] sections into an options object. Each line is
 * trimmed. An [Options] entry is routed by its name through a table of setters, which parse a
 * bounded number, a flag, an enumeration or a text that may be quoted. [Texts] entries set a text
 * by numeric index, and [Filters] entries append a class name and text pair. A malformed line
 * raises EReadError with its line number, and the entries before it stay applied.
 */
#include "report/config/OptionsFile.h"

#include "framework/SysUtils.h"

#include <cctype>
#include <functional>
#include <map>
#include <sstream>

namespace {

[[noreturn]] void Fail(int line, const std::string& what) {
    throw EReadError("line " + std::to_string(line) + ": " + what);
}


// Gives the value of a hexadecimal digit in either case, or -1: 'B' is lowered to 'b' and gives
// 11.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A value as written: quoted with escapes, or the bare text.
std::string StringValue(const std::string& raw, int line) {
    // An unquoted value, including an empty one, is taken literally, so escapes only work inside
    // quotes.
    if (raw.empty() || raw[0] != '"')
        return raw;
    std::string out;
    // Starts past the opening quote; the loop ends only at an unescaped closing quote, so a value
    // without one fails instead of reading past the end.
    size_t i = 1;
    for (;;) {
        if (i >= raw.size())
            Fail(line, "the quoted text is not closed");
        char c = raw[i++];
        if (c == '"')
            break;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i >= raw.size())
            Fail(line, "a backslash ends the text");
        char e = raw[i++];
        switch (e) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        case '"':
            out += '"';
            break;
        case 'x': {
            // Both digits are bounds-checked before they are read, and exactly two are taken, so
            // "\x4F" gives 4*16+15 = 79.
            int hi = i < raw.size() ? HexDigit(raw[i]) : -1;
            int lo = i + 1 < raw.size() ? HexDigit(raw[i + 1]) : -1;
            if (hi < 0 || lo < 0)
                Fail(line, "\\x needs two hexadecimal digits");
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            Fail(line, std::string("unknown escape \\") + e);
        }
    }
    // After the closing quote only what Trim removes may follow, so "a" b fails.
    if (!Trim(raw.substr(i)).empty())
        Fail(line, "text after the closing quote");
    return out;
}

uint64_t NumberValue(const std::string& raw, uint64_t max, int line) {
    // True and False, in exactly this case, are accepted by every numeric field.
    if (raw == "True")
        return 1;
    if (raw == "False")
        return 0;
    // A 0x prefix needs at least one digit after it; a lone "0x" is read as decimal and fails on
    // the x.
    bool hex = raw.size() > 2 && raw[0] == '0' && (raw[1] == 'x' || raw[1] == 'X');
    size_t i = hex ? 2 : 0;
    if (i >= raw.size())
        Fail(line, "a number is expected");
    uint64_t value = 0;
    for (; i < raw.size(); ++i) {
        int d = hex ? HexDigit(raw[i])
                    : (std::isdigit(static_cast<unsigned char>(raw[i])) ? raw[i] - '0' : -1);
        if (d < 0)
            Fail(line, "\"" + raw + "\" is not a number");
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checked after each digit: with max 255, "300" goes 3, 30, 300 and fails on the third.
        // Value never exceeds max before the next multiply, and every max here is at most
        // 0xFFFFFFFFFF, so it stays far below 2^64.
        if (value > max)
            Fail(line, raw + " is too large (at most " + std::to_string(max) + ")");
    }
    return value;
}

using TSetter = std::function<void(TVantorModuleOptions&, const std::string& raw, int line)>;

// The setter parses the value as a number of at most max and casts it to the setter's parameter
// type.
template <class T> TSetter Number(void (TVantorModuleOptions::*set)(T), uint64_t max) {
    return [set, max](TVantorModuleOptions& o, const std::string& raw, int line) {
        (o.*set)(static_cast<T>(NumberValue(raw, max, line)));
    };
}

// A flag accepts 0, 1, True, False or 0x0 and 0x1.
TSetter Flag(void (TVantorModuleOptions::*set)(bool)) {
    return Number(set, 1);
}

template <class E> TSetter Enum(void (TVantorModuleOptions::*set)(E), uint64_t max) {
    return [set, max](TVantorModuleOptions& o, const std::string& raw, int line) {
        (o.*set)(static_cast<E>(NumberValue(raw, max, line)));
    };
}

TSetter Text(void (TVantorModuleOptions::*set)(const std::string&)) {
    return [set](TVantorModuleOptions& o, const std::string& raw, int line) {
        (o.*set)(StringValue(raw, line));
    };
}

// Maps each [Options] key to its parser. The map is built once, on first use, and a lookup matches
// the exact, case-sensitive name.
const std::map<std::string, TSetter>& Setters() {
    using O = TVantorModuleOptions;
    static const std::map<std::string, TSetter> setters = {
        {"MailSender", Text(&O::SetMailSender)},
        {"MailServer", Text(&O::SetMailServer)},
        {"MailLogin", Text(&O::SetMailLogin)},
        {"MailPassword", Text(&O::SetMailPassword)},
        {"MailPort", Number(&O::SetMailPort, INT16_MAX)},
        {"CloseAction", Enum(&O::SetCloseAction, 1)},
        {"FreezeCheck", Flag(&O::SetFreezeCheck)},
        {"FreezeSeconds", Number(&O::SetFreezeSeconds, INT32_MAX)},
        {"FreezeText", Text(&O::SetFreezeText)},
        {"LogActive", Flag(&O::SetLogActive)},
        {"FiltersActive", Flag(&O::SetFiltersActive)},
        {"LogInMailBody", Flag(&O::SetLogInMailBody)},
        {"CloseButtonVisible", Flag(&O::SetCloseButtonVisible)},
        {"SaveLog", Flag(&O::SetSaveLog)},
        {"LogFlags", Number(&O::SetLogFlags, 0x3F)},
        {"SendFlags", Number(&O::SetSendFlags, 0x3FF)},
        {"StartTab", Number(&O::SetStartTab, 4)},
        {"LogCapacity", Number(&O::SetLogCapacity, INT32_MAX)},
        {"CloseButtonAfter", Number(&O::SetCloseButtonAfter, INT32_MAX)},
        {"LogFolder", Text(&O::SetLogFolder)},
        {"MailRecipients", Text(&O::SetMailRecipients)},
        {"MailSubject", Text(&O::SetMailSubject)},
        {"MailBody", Text(&O::SetMailBody)},
        {"MailMethod", Enum(&O::SetMailMethod, 3)},
        {"WebMethod", Enum(&O::SetWebMethod, 3)},
        {"ExtraFiles", Text(&O::SetExtraFiles)},
        {"DialogFlags", Number(&O::SetDialogFlags, 0xFF)},
        {"DialogCloseSeconds", Number(&O::SetDialogCloseSeconds, INT32_MAX)},
        {"SupportAddress", Text(&O::SetSupportAddress)},
        {"HtmlTemplate", Text(&O::SetHtmlTemplate)},
        {"RepeatAction", Enum(&O::SetRepeatAction, 1)},
        {"RepeatLimit", Number(&O::SetRepeatLimit, INT32_MAX)},
        {"RepeatMinutes", Number(&O::SetRepeatMinutes, INT32_MAX)},
        {"StackFlags", Number(&O::SetStackFlags, 0x1F)},
        {"BehaviourFlags", Number(&O::SetBehaviourFlags, 0x7F)},
        {"WebAddress", Text(&O::SetWebAddress)},
        {"WebServerPort", Number(&O::SetWebServerPort, UINT32_MAX)},
        {"WebServerPassword", Text(&O::SetWebServerPassword)},
        {"WebServerLogin", Text(&O::SetWebServerLogin)},
        {"Enabled", Flag(&O::SetEnabled)},
        {"ReportItems",
         [](O& o, const std::string& raw, int line) {
             // Up to 40 bits are spread over five bytes, lowest first: 0x0102030405 gives Bytes[0]
             // = 0x05 through Bytes[4] = 0x01.
             uint64_t bits = NumberValue(raw, 0xFFFFFFFFFFull, line);
             TReportItems items;
             for (int b = 0; b < 5; ++b)
                 items.Bytes[static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (8 * b));
             o.SetReportItems(items);
         }},
    };
    return setters;
}

} // namespace

// Entries are applied in file order: an option the file does not name keeps its value, and a
// repeated one keeps the last value.
void ReadOptionsFile(const std::string& text, TVantorModuleOptions& options) {
    std::istringstream in(text);
    std::string line;
    std::string section;
    int lineNo = 0;
    bool filtersSeen = false;
    options.BeginUpdate();
    // Ends the update and calls Changed on every exit, a Fail throw included, so entries read
    // before a bad line stay applied and are announced.
    struct Bracket {
        TVantorModuleOptions& o;
        ~Bracket() {
            o.EndUpdate();
            o.Changed();
        }
    } bracket{options};
    while (std::getline(in, line)) {
        ++lineNo;
        std::string t = Trim(line);
        // A comment after a value on an entry line is not removed and becomes part of the value.
        if (t.empty() || t[0] == '#' || t[0] == ';')
            continue;
        if (t[0] == '[') {
            // A lone "[" fails here; "[]" fails as an unknown section.
            if (t.back() != ']')
                Fail(lineNo, "a section name ends with ]");
            section = t.substr(1, t.size() - 2);
            if (section != "Options" && section != "Texts" && section != "Filters")
                Fail(lineNo, "unknown section [" + section + "]");
            // The first [Filters] section replaces the existing filter lists, and a later one in
            // the same file appends to them.
            if (section == "Filters" && !filtersSeen) {
                options.FilterClasses().Clear();
                options.FilterTexts().Clear();
                filtersSeen = true;
            }
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos)
            Fail(lineNo, "\"name = value\" is expected");
        std::string key = Trim(t.substr(0, eq));
        std::string raw = Trim(t.substr(eq + 1));
        if (section.empty())
            Fail(lineNo, "an entry before the first section");
        if (section == "Options") {
            auto it = Setters().find(key);
            if (it == Setters().end())
                Fail(lineNo, "unknown option " + key);
            it->second(options, raw, lineNo);
        } else if (section == "Texts") {
            // Keys are indexes from 0 to kTextCount - 1, read as numbers, so 0x02 or True are
            // accepted too.
            int index = static_cast<int>(NumberValue(key, kTextCount - 1, lineNo));
            options.SetText(index, StringValue(raw, lineNo));
        } else {
            if (key.empty())
                Fail(lineNo, "a filter needs a class name");
            // Both lists grow together, so a class name and its text share an index.
            options.FilterClasses().Add(key);
            options.FilterTexts().Add(StringValue(raw, lineNo));
        }
    }
}

std::string OptionsBlockFromFile(const std::string& text) {
    // Starts from a fresh object, so the block holds only what the constructor gives plus what
    // text sets; a parse error escapes and no block is returned.
    TVantorModuleOptions options("", false);
    ReadOptionsFile(text, options);
    TMemoryStream stream;
    options.SaveToStream(stream);
    return std::string(stream.Bytes().begin(), stream.Bytes().end());
}
