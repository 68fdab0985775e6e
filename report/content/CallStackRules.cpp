/*
 * Decides from raw bytes which x86 call instruction ends just before a return address, and splits
 * export names into unit, class and procedure. MatchCallForm walks a fixed rule table in priority
 * order, then tries the absolute-pointer form, which needs the caller's readability test.
 * SplitExportName sends mangled names through Unmangled and dotted ones straight to SplitDotted.
 * FindHoldingExport reads exports only through its callback.
 */
#include "report/content/CallStackRules.h"

#include "report/content/LineTable.h"

#include <cstring>
#include <vector>

namespace {

bool In(uint8_t b, uint8_t low, uint8_t high) {
    return b >= low && b <= high;
}

// Register forms leave out 4 (ESP needs a SIB byte and has forms of its own).
bool RegisterModRM(uint8_t b, uint8_t low) {
    // For low 0x50 this accepts 0x50..0x53 and 0x55..0x57; low + 4 is the ESP encoding that the
    // separate ESP rules cover.
    return In(b, low, low + 3) || In(b, low + 5, low + 7);
}

// Two parts give unit and procedure, and three give unit, class and procedure; any other count
// leaves out untouched, so its Kind stays 1. Example: "Forms.TApplication.HandleException" gives
// unit "Forms" plus kSourceExtension, class "TApplication" and procedure "HandleException".
void SplitDotted(const std::string& name, TExportName& out) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t dot = name.find('.', start);
        parts.push_back(
            name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() != 2 && parts.size() != 3)
        return;
    out.Kind = 3;
    out.UnitName = parts[0] + kSourceExtension;
    out.ClassName = parts.size() == 3 ? parts[1] : "";
    out.ProcedureName = parts.back();
}

// "@Forms@TApplication@HandleException$qqr..." to "Forms.TApplication.HandleException".
std::string Unmangled(const std::string& name) {
    std::string s = name.substr(0, name.find('$'));
    if (!s.empty() && s.back() == '@')
        s.pop_back();
    s.erase(0, 1);
    // Only the first "@@" is changed: "A@@B" becomes "A@_B" here and "A._B" after the loop.
    if (size_t pair = s.find("@@"); pair != std::string::npos)
        s[pair + 1] = '_';
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '@') {
            s[i] = '.';
            ++i; // the character after it is passed over
        }
    }
    return s;
}

} // namespace

TCallForm MatchCallForm(const uint8_t* s, const std::function<bool(uint32_t)>& pointerReadable,
                        uint32_t& callOffset) {
    struct TRule {
        TCallForm Form;
        uint32_t Offset;
        bool (*Matches)(const uint8_t*);
    };
    // The first rule that matches wins, so the table order is the priority. Each Offset plus its
    // instruction's length is 7: E8 rel32 is 5 bytes at 2..6, FF D0 is 2 bytes at 5..6, and FF 94
    // 24 disp32 is 7 bytes at 0..6.
    static const TRule rules[] = {
        {kCallDirect, 2, [](const uint8_t* s) { return s[2] == 0xE8; }},
        {kCallRegister, 5, [](const uint8_t* s) { return s[5] == 0xFF && In(s[6], 0xD0, 0xD7); }},
        {kCallThroughRegister, 5,
         [](const uint8_t* s) {
             return s[5] == 0xFF && (In(s[6], 0x10, 0x13) || In(s[6], 0x16, 0x17));
         }},
        {kCallRegisterDisp8, 4,
         [](const uint8_t* s) { return s[4] == 0xFF && RegisterModRM(s[5], 0x50); }},
        {kCallRegisterDisp32, 1,
         [](const uint8_t* s) { return s[1] == 0xFF && RegisterModRM(s[2], 0x90); }},
        {kCallThroughEsp, 4,
         [](const uint8_t* s) { return s[4] == 0xFF && s[5] == 0x14 && s[6] == 0x24; }},
        {kCallEspDisp8, 3,
         [](const uint8_t* s) { return s[3] == 0xFF && s[4] == 0x54 && s[5] == 0x24; }},
        {kCallEspDisp32, 0,
         [](const uint8_t* s) { return s[0] == 0xFF && s[1] == 0x94 && s[2] == 0x24; }},
    };
    for (const TRule& rule : rules) {
        if (rule.Matches(s)) {
            callOffset = rule.Offset;
            return rule.Form;
        }
    }
    // Kept out of the table because it also reads the 4-byte pointer at s + 3 and asks the caller
    // whether that address is readable; an unreadable pointer means no call.
    if (s[1] == 0xFF && s[2] == 0x15) {
        uint32_t pointer;
        std::memcpy(&pointer, s + 3, 4);
        if (pointerReadable(pointer)) {
            callOffset = 1;
            return kCallAbsolutePointer;
        }
    }
    return kNoCall;
}

TExportName SplitExportName(const std::string& name) {
    TExportName out;
    // Mangled means a leading '@', a second character other than '$', and a '$' somewhere. Dotted
    // names are cut at their first '@' before splitting. Empty names and names starting with '?'
    // keep Kind 1.
    const bool mangled =
        name.size() > 1 && name[0] == '@' && name[1] != '$' && name.find('$') != std::string::npos;
    if (mangled) {
        SplitDotted(Unmangled(name), out);
    } else if (name.find('.') != std::string::npos && name[0] != '@') {
        SplitDotted(name.substr(0, name.find('@')), out);
    } else if (!name.empty() && name[0] != '?') {
        out.Kind = 2;
        out.ProcedureName = name;
    }
    // Plain names reach this too, so "@Foo" gives procedure "_Foo" with Kind 2.
    if (!out.ProcedureName.empty() && out.ProcedureName[0] == '@')
        out.ProcedureName[0] = '_';
    return out;
}

int64_t FindHoldingExport(size_t count,
                          const std::function<std::pair<uint32_t, uint32_t>(size_t)>& rangeOf,
                          uint32_t address) {
    auto holds = [&](size_t i) {
        const auto [start, size] = rangeOf(i);
        return address >= start && address - start <= size;
    };
    // Finds the first index whose export holds the address or starts at or after it. Example:
    // starts 100 (size 50), 120 (size 10) and 200, with address 125: mid 1 holds, so high is 0;
    // mid 0 holds, so high is -1; index 0 is returned.
    int64_t low = 0, high = static_cast<int64_t>(count) - 1;
    while (low <= high) {
        const int64_t mid = (low + high) / 2;
        if (!holds(static_cast<size_t>(mid)) && rangeOf(static_cast<size_t>(mid)).first < address)
            low = mid + 1;
        else
            high = mid - 1;
    }
    // low is the last export the search went below, or past the end: after a hit
    // it is the lowest holder found.
    return low < static_cast<int64_t>(count) && holds(static_cast<size_t>(low)) ? low : -1;
}
