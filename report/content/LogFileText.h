// The log file's text: the stored reports, oldest first, as the file holds
// them (each report followed by three line breaks, reports apart by four), and
// the questions the library asks of them. Portable: no file is touched here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What ends a report in the file; a fourth line break sets two reports apart.
extern const char kReportEnd[]; // "\r\n\r\n\r\n"

class TLogFileText {
public:
    // Splits a file's bytes into reports: line ends made CR LF (a lone CR or LF
    // counts as one), a missing end added, reports cut at four line breaks.
    // Text after the last separator is no report.
    void Load(const std::string& bytes);

    // Appends a report (its text, which ends with a line break), first deleting
    // the oldest reports until fewer than keep remain; keep below 1 counts as 1.
    void Add(const std::string& reportText, int keep);

    // The file's new content: the reports joined by a line break.
    std::string FileBytes() const;
    // Every report, each followed by a line break.
    std::string Text() const;

    size_t Count() const { return entries_.size(); }
    const std::string& Entry(size_t index) const { return entries_.at(index); }

    // The value of a numbered item ("1.3") of a report, its lines joined by
    // CR LF; empty when the report or the item is missing.
    std::string ItemValue(const std::string& key, size_t index) const;

    // Does a stored report hold, for every key, exactly the value given (as the
    // report text writes values: ": " as ":_", continuation lines indented,
    // empty ones as ".")?
    bool FindDuplicate(const std::vector<std::string>& keys,
                       const std::vector<std::string>& values) const;

private:
    std::vector<std::string> entries_;
};

// Lines of a value as the report text writes them: CR LF, a lone CR and a lone
// LF each end a line.
std::vector<std::string> SplitValueLines(const std::string& value);
// The lines of a value as an item holds them: one line as it is; of several,
// ": " written ":_" (no line of it reads as an item) and an empty line "." (no
// four line breaks end a report inside it).
std::vector<std::string> WrittenValueLines(const std::string& value);
