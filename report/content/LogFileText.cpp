/*
 * Holds the log's reports as strings in entries_, oldest first, each ending with at least three CR
 * LF. Load makes every line end CR LF and cuts the text at each run of four line breaks. Add trims
 * the oldest reports to the keep limit and appends. Text and FileBytes join the entries back into
 * one text. ItemValue and FindDuplicate find an item line "\r\n  key " inside one entry and read,
 * or compare, the text after its first ": ".
 */
#include "report/content/LogFileText.h"

#include "framework/SysUtils.h"

#include <algorithm>

const char kReportEnd[] = "\r\n\r\n\r\n";

namespace {

// Four CR LF, the shortest run that sets two reports apart; Load searches for it.
constexpr char kSeparator[] = "\r\n\r\n\r\n\r\n";

// Every line end as CR LF.
std::string NormalisedLineEnds(const std::string& bytes) {
    std::string text;
    // A lone CR or LF grows to two bytes, so a little more room than the input is reserved.
    text.reserve(bytes.size() + bytes.size() / 16);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // A CR directly followed by LF counts once: "a\r\nb", "a\rb" and "a\nb" all give "a\r\nb".
        if (c == '\r') {
            text += "\r\n";
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            text += "\r\n";
        } else {
            text += c;
        }
    }
    return text;
}

bool EndsWith(const std::string& text, const char* end) {
    const size_t n = std::char_traits<char>::length(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Where an item line of key starts in a report ("\r\n  1.3 "), or npos.
size_t ItemLine(const std::string& entry, const std::string& key) {
    return entry.find("\r\n  " + key + " ");
}

} // namespace

std::vector<std::string> SplitValueLines(const std::string& value) {
    // Starts with one empty line, so "" gives one empty line and "a\n" gives "a" followed by an
    // empty line.
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') {
            if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n')
                ++i;
            lines.emplace_back();
        } else {
            lines.back() += value[i];
        }
    }
    return lines;
}

std::vector<std::string> WrittenValueLines(const std::string& value) {
    std::vector<std::string> lines = SplitValueLines(value);
    if (lines.size() == 1)
        return lines;
    for (std::string& text : lines) {
        for (size_t p = text.find(": "); p != std::string::npos; p = text.find(": ", p + 2))
            text[p + 1] = '_';
        // A line of spaces also becomes ".", since Trim leaves it empty.
        if (Trim(text).empty())
            text = ".";
    }
    return lines;
}

void TLogFileText::Load(const std::string& bytes) {
    entries_.clear();
    // Fewer than six bytes give no report at all, and entries_ stays empty.
    if (bytes.size() < 6)
        return;
    // The last report may lack its separator, in part (a file cut short) or
    // whole; what has no line break at all is a report cut short and is dropped.
    std::string text = NormalisedLineEnds(bytes);
    // A file that ends in only three line breaks, as FileBytes leaves the last report, gets three
    // more, so the separator search also finds its last report.
    if (!EndsWith(text, kSeparator))
        text += kReportEnd;
    size_t start = 0;
    for (;;) {
        const size_t separator = text.find(kSeparator, start);
        if (separator == std::string::npos)
            break;
        // The report with the first three line breaks; the fourth sets it apart.
        entries_.push_back(text.substr(start, separator + 6 - start));
        // Eight bytes skip the whole separator, so its fourth line break belongs to neither
        // report.
        start = separator + 8;
        // A report that ends with an empty line leaves more line breaks than
        // four: they belong to no report, and the next one starts after them.
        while (text.compare(start, 2, "\r\n") == 0)
            start += 2;
    }
}

void TLogFileText::Add(const std::string& reportText, int keep) {
    // Example: keep 3 with 5 entries erases 5 - 2 = 3 of the oldest, leaving 2, and the append
    // brings the count back to 3.
    const size_t kept = static_cast<size_t>(std::max(keep, 1));
    if (entries_.size() >= kept)
        entries_.erase(entries_.begin(),
                       entries_.begin() + static_cast<ptrdiff_t>(entries_.size() - (kept - 1)));
    entries_.push_back(reportText + kReportEnd);
}

std::string TLogFileText::Text() const {
    std::string text;
    for (const std::string& entry : entries_)
        text += entry + "\r\n";
    return text;
}

std::string TLogFileText::FileBytes() const {
    std::string bytes = Text();
    // Dropping the final line break leaves the last report ending with its own three line breaks,
    // which Load completes on reading.
    if (!bytes.empty())
        bytes.resize(bytes.size() - 2);
    return bytes;
}

std::string TLogFileText::ItemValue(const std::string& key, size_t index) const {
    if (index >= entries_.size())
        return {};
    const std::string& entry = entries_[index];
    const size_t line = ItemLine(entry, key);
    if (line == std::string::npos)
        return {};
    const size_t colon = entry.find(": ", line + 2);
    if (colon == std::string::npos)
        return {};
    std::string value;
    bool first = true;
    size_t at = colon + 2;
    // Lines after the first are taken until an empty one or one holding ": " (taken as the next
    // item), each trimmed; the lines "abc", "  def", "" give "abc\r\ndef".
    while (at <= entry.size()) {
        size_t end = entry.find("\r\n", at);
        if (end == std::string::npos)
            end = entry.size();
        const std::string text = entry.substr(at, end - at);
        if (!first && (Trim(text).empty() || text.find(": ") != std::string::npos))
            break;
        value += (first ? "" : "\r\n") + Trim(text);
        first = false;
        at = end + 2;
    }
    return value;
}

bool TLogFileText::FindDuplicate(const std::vector<std::string>& keys,
                                 const std::vector<std::string>& values) const {
    // An empty key list, or keys and values of different counts, match no report.
    if (keys.empty() || keys.size() != values.size())
        return false;
    for (const std::string& entry : entries_) {
        bool all = true;
        for (size_t k = 0; k < keys.size() && all; ++k) {
            const size_t line = ItemLine(entry, keys[k]);
            const size_t colon =
                line == std::string::npos ? std::string::npos : entry.find(": ", line + 2);
            if (colon == std::string::npos) {
                all = false;
                break;
            }
            // Further lines of the value stand under its first.
            const std::vector<std::string> lines = WrittenValueLines(values[k]);
            // The indent reaches the value's first character: for an item line "  1.3 Name: x", "
            // 1.3 Name" is 10 characters, so the indent is 12.
            const size_t indent = colon - (line + 2) + 2;
            std::string expected;
            for (size_t i = 0; i < lines.size(); ++i)
                expected += (i > 0 ? std::string(indent, ' ') : std::string()) + lines[i] + "\r\n";
            // Each expected line ends with CR LF, so a given "abc" does not match a stored "abcd".
            all = entry.compare(colon + 2, expected.size(), expected) == 0;
        }
        if (all)
            return true;
    }
    return false;
}
