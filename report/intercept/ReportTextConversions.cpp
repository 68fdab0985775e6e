/*
 * Turns report text into rich-text documents for the exception dialog, and supplies small text
 * services: fixed-width addresses, mail-header dates, UTC offsets and Windows version names. Both
 * converters first escape the text and split it at CRLF. They then decorate each line by its
 * number or its shape, and Document wraps the lines in the font and colour tables that the \cf
 * codes refer to. The decorations count on the escaping: every line except the last then ends in
 * "\par".
 */
#include "report/intercept/ReportTextConversions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Splits at CRLF only, so a lone CR or LF stays inside a line; empty text gives one empty line,
// and "a\r\nb\r\n" gives "a", "b", "".
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// The colour table defines entries 1 to 4, the indices the lines' \cf codes use; \fs counts
// half-points, so an 8-point font gives \fs16.
std::string Document(const std::vector<std::string>& lines, const TRtfFrame& f) {
    std::string doc =
        "{\\rtf1\\ansi\\ansicpg1252\\deff0\\deflang1040{\\fonttbl{\\f0\\fmodern\\fprq1\\fcharset" +
        std::to_string(f.Charset) + " " + f.FontName + ";}}\r\n" +
        "{\\colortbl ;\\red0\\green100\\blue100;\\red0\\green0\\blue0;\\red40\\green40\\blue40;"
        "\\red0\\green0\\blue160;}\r\n";
    doc += "\\f0\\fs" + std::to_string(f.FontSize * 2) + "\r\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            doc += "\r\n";
        doc += lines[i];
    }
    return doc + "}";
}

// Insert and Delete at 1-based positions, clamped like the runtime's string routines.
void Insert(std::string& line, const std::string& what, size_t position) {
    // Position 0 counts as 1 and a position past the end appends, so a short line still gets its
    // codes, at its end.
    if (position < 1)
        position = 1;
    line.insert(std::min(position - 1, line.size()), what);
}

void Delete(std::string& line, size_t position, size_t count) {
    if (position < 1 || position > line.size())
        return;
    line.erase(position - 1, count);
}

std::string Trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

std::string Hex8(uintptr_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// A CR is turned into a paragraph mark only when LF follows it; the CRLF is kept after "\par" so
// SplitLines can still split the result.
std::string RtfEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '{')
            out += "\\{";
        else if (c == '}')
            out += "\\}";
        else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\\par\r\n";
            ++i;
        } else
            out += c;
    }
    return out;
}

std::string GeneralSectionToRtf(const std::string& text, const TRtfFrame& frame) {
    std::vector<std::string> lines = SplitLines(RtfEscape(text));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        if (i == 0) {
            line = "\\cf1\\b " + line + "\\b0";
            continue;
        }
        // A sub-heading has exactly four characters after its first colon, the escaped "\par":
        // "Name:\par" has its colon at 4 and size 9 = 4 + 1 + 4. On the last line there is no
        // "\par", so "Name:" there stays plain.
        size_t colon = line.find(':');
        // For a name/value line, the name up to and including the colon takes colour 2, and the
        // value, from its leading space on, takes colour 4; other lines stay unchanged.
        size_t nameEnd = line.find(": ");
        if (colon != std::string::npos && line.size() == colon + 1 + 4)
            line = "\\cf3\\b " + line + "\\b0";
        else if (!line.empty() && line[0] == '-')
            line = "\\cf3 " + line;
        else if (nameEnd != std::string::npos)
            line = "\\cf2 " + line.substr(0, nameEnd + 1) + "\\cf4 " + line.substr(nameEnd + 1);
    }
    return Document(lines, frame);
}

std::string CallStackToRtf(const std::string& text, const TRtfFrame& frame) {
    std::vector<std::string> lines = SplitLines(RtfEscape(text));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        const size_t n = i + 1;
        if (n == 1) {
            line = "\\cf3\\b " + line + "\\cf2\\b0";
        } else if (n == 2) {
            line = "\\cf3 " + line + "\\cf2";
        } else if (n >= 3 && n <= 6) {
            // Each Insert shifts what follows, so later positions count in the changed line: after
            // "\cf4 " (5 characters) at 6, position 19 is original character 14, 32 is original 22
            // and 45 is original 30.
            Insert(line, "\\cf4 ", 6);
            Insert(line, "\\cf2 ", 19);
            Insert(line, "\\cf4 ", 32);
            Insert(line, "\\cf2 ", 45);
        } else if (n == 8) {
            // Splits after 21 characters, the width DialogRtfFrame measures as 21 dashes; \pard
            // resets paragraph formatting and sets one tab stop at DashWidth × 15, e.g. 147 gives
            // \tx2205, which later paragraphs keep.
            std::string first = Trim(line.substr(0, std::min<size_t>(21, line.size())));
            std::string rest = line.size() > 21 ? Trim(line.substr(21)) : std::string();
            line = "\\pard\\tx" + std::to_string(frame.DashWidth * 15) + "\\cf3\\b " + first +
                   "\\tab " + rest + "\\cf2\\b0";
        } else if (n == 9) {
            Delete(line, 19, 3);
            Insert(line, "\\tab ", 19);
            line = "\\cf3 " + line + "\\cf2";
        } else if (n >= 10) {
            // The codes at 11 and 24 add 10 characters, so the Delete at 29 removes original
            // characters 19 to 21. After the tab, the shift is +12, so 44 is original 32 and 96 is
            // original 79.
            Insert(line, "\\cf4 ", 11);
            Insert(line, "\\cf2 ", 24);
            Delete(line, 29, 3);
            Insert(line, "\\tab ", 29);
            Insert(line, "\\cf4 ", 44);
            Insert(line, "\\cf2 ", 96);
        }
    }
    return Document(lines, frame);
}

std::string DateText(const TDateParts& d, int offsetMinutes) {
    // Whole hours; a half goes to the even neighbour.
    const long hours = std::lrint(offsetMinutes / 60.0);
    // With hours rounded as above, 90 minutes gives "+0200", 150 gives "+0200" and -330 gives
    // "-0600".
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld00", hours < 0 ? '-' : '+', std::labs(hours));
    char text[128];
    // (DayOfWeek % 7 + 7) % 7 keeps the index in 0..6 even for -1, which becomes Saturday; (Month
    // + 11) % 12 maps 1..12 to 0..11.
    std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %s",
                  kDays[(d.DayOfWeek % 7 + 7) % 7], d.Day, kMonths[(d.Month + 11) % 12], d.Year,
                  d.Hour, d.Minute, d.Second, zone);
    return text;
}

// The system's bias is universal minus local time, so the sum is negated: Bias -60 in Daylight
// with DaylightBias -60 gives +120.
int UtcOffsetMinutes(const TZoneBias& zone) {
    int bias = zone.Bias;
    if (zone.State == TZoneState::Standard)
        bias += zone.StandardBias;
    else if (zone.State == TZoneState::Daylight)
        bias += zone.DaylightBias;
    return -bias;
}

// A 9x minor above 90, an unlisted NT version or another platform leaves just the prefix with its
// trailing space. "B" below minor 10 names 95 OSR 2; "A" at minor 10 to 89 names 98 SE.
std::string OperatingSystemName(TPlatform platform, unsigned major, unsigned minor,
                                const std::string& servicePack) {
    std::string name = "Microsoft Windows ";
    std::string sp = Trim(servicePack);
    if (platform == TPlatform::Windows9x) {
        if (minor < 10)
            name += sp == "B" ? "95 OSR 2" : "95";
        else if (minor <= 89)
            name += sp == "A" ? "98 SE" : "98";
        else if (minor == 90)
            name += "ME";
    } else if (platform == TPlatform::WindowsNT) {
        if (major == 4)
            name += "NT 4.0";
        else if (major == 5 && minor == 0)
            name += "2000";
        else if (major == 5 && minor == 1)
            name += "XP";
        else if (major == 5 && minor == 2)
            name += "2003";
        // The systems since, so that a report names what it ran on.
        else if (major == 6 && minor <= 3)
            name += minor == 0 ? "Vista" : minor == 1 ? "7" : minor == 2 ? "8" : "8.1";
        else if (major == 10 && minor == 0)
            name += "10";
    }
    return name;
}
