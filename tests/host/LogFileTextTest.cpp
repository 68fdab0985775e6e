// The log file's text: splitting stored reports, keeping a number of them,
// writing them back, and reading items and duplicates out of them.
#include "report/content/LogFileText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A report as the report text lays one out: general sections with aligned
// items, a multi-line message written with ":_" and indented continuation.
const std::string kReportA = "Application:\r\n"
                             "-------------------------\r\n"
                             "  1.1 Start Date  : Sat, 12 Dec 2026\r\n"
                             "  1.3 Version     : 1.0.0.0\r\n"
                             "\r\n"
                             "Exception:\r\n"
                             "-------------------------\r\n"
                             "  2.2 Address     : 00401234\r\n"
                             "  2.3 Module      : Lumaro.exe\r\n"
                             "  2.4 Type        : EConvertError\r\n"
                             "  2.5 Message     : Not a number\r\n";

std::string ReportWithMessage(const std::string& renderedMessage, const std::string& version) {
    return "Application:\r\n"
           "  1.3 Version     : " +
           version +
           "\r\n"
           "\r\n"
           "Exception:\r\n"
           "  2.2 Address     : 00401234\r\n"
           "  2.3 Module      : Lumaro.exe\r\n"
           "  2.4 Type        : EConvertError\r\n"
           "  2.5 Message     : " +
           renderedMessage + "\r\n";
}

const std::vector<std::string> kKeys = {"2.2", "2.3", "2.4", "2.5"};

TEST(LogFileText, SplitsReportsAtFourLineBreaksWhateverTheLineEnds) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::vector<std::string> Entries;
    } cases[] = {
        {"two reports",
         "A\r\nB\r\n\r\n\r\n\r\nC\r\n\r\n\r\n",
         {"A\r\nB\r\n\r\n\r\n", "C\r\n\r\n\r\n"}},
        {"LF only, as with CR LF", "A\nB\n\n\n\nC\n\n\n", {"A\r\nB\r\n\r\n\r\n", "C\r\n\r\n\r\n"}},
        {"lone CRs", "A\rB\r\r\r\rC\r\r\r", {"A\r\nB\r\n\r\n\r\n", "C\r\n\r\n\r\n"}},
        {"a first LF is a line end too", "\nA\r\n\r\n\r\n", {"\r\nA\r\n\r\n\r\n"}},
        {"a single line break at the end gets the report's end",
         "Report\r\n",
         {"Report\r\n\r\n\r\n"}},
        {"four line breaks first: an entry of three",
         "\r\n\r\n\r\n\r\nA\r\n",
         {"\r\n\r\n\r\n", "A\r\n\r\n\r\n"}},
        {"shorter than six bytes: nothing", "A\r\n\r\n", {}},
        {"a report that ends with an empty line: the next starts at its own text",
         "A\r\n\r\n\r\n\r\n\r\nB\r\n\r\n\r\n\r\n\r\n",
         {"A\r\n\r\n\r\n", "B\r\n\r\n\r\n"}},
        {"a report cut short without a line break is dropped",
         "A\r\n\r\n\r\n\r\nB\r\n\r\n\r\n\r\nC",
         {"A\r\n\r\n\r\n", "B\r\n\r\n\r\n"}},
        {"a last report short of its separator is kept; three breaks inside do not split",
         "A\r\n\r\n\r\nB\r\n\r\n\r\n",
         {"A\r\n\r\n\r\nB\r\n\r\n\r\n"}},
    };
    for (const TCase& c : cases) {
        TLogFileText log;
        log.Load(c.Bytes);
        ASSERT_EQ(log.Count(), c.Entries.size()) << c.Name;
        for (size_t i = 0; i < c.Entries.size(); ++i)
            EXPECT_EQ(log.Entry(i), c.Entries[i]) << c.Name << " entry " << i;
    }
}

TEST(LogFileText, KeepsTheNewestReportsAndWritesFourLineBreaksBetweenThem) {
    struct TCase {
        int Stored, Keep;
        std::vector<std::string> Left; // after adding "N\r\n"
    } cases[] = {
        {5, 5, {"2", "3", "4", "5", "N"}},
        {3, 5, {"1", "2", "3", "N"}},
        {6, 3, {"5", "6", "N"}},
        {2, 0, {"N"}}, // a capacity below one keeps the new report
    };
    for (const TCase& c : cases) {
        TLogFileText log;
        for (int i = 1; i <= c.Stored; ++i)
            log.Add(std::to_string(i) + "\r\n", 100);
        log.Add("N\r\n", c.Keep);
        std::vector<std::string> left;
        for (size_t i = 0; i < log.Count(); ++i)
            left.push_back(log.Entry(i).substr(0, log.Entry(i).find('\r')));
        EXPECT_EQ(left, c.Left) << c.Stored << " stored, " << c.Keep << " kept";
    }
    // One report added to what was loaded, as each save does: four line
    // breaks after every report in the file, and it loads back as it was.
    TLogFileText log;
    log.Add("A\r\n", 5);
    EXPECT_EQ(log.FileBytes(), "A\r\n\r\n\r\n\r\n");
    TLogFileText second;
    second.Load(log.FileBytes());
    second.Add("B\r\n", 5);
    EXPECT_EQ(second.FileBytes(), "A\r\n\r\n\r\n\r\nB\r\n\r\n\r\n\r\n");
    EXPECT_EQ(second.Text(), "A\r\n\r\n\r\n\r\nB\r\n\r\n\r\n\r\n\r\n");
    TLogFileText again;
    again.Load(second.FileBytes());
    ASSERT_EQ(again.Count(), 2u);
    EXPECT_EQ(again.Entry(0), "A\r\n\r\n\r\n");
    EXPECT_EQ(again.Entry(1), "B\r\n\r\n\r\n");
}

TEST(LogFileText, ReadsItemValuesOfOneReport) {
    TLogFileText log;
    log.Add(ReportWithMessage("First line\r\n"
                              "                     second line\r\n"
                              "                     .",
                              "1.0.0.0"),
            10);
    log.Add(kReportA, 10);
    log.Add(ReportWithMessage("x", "2.0.0.0"), 10);
    EXPECT_EQ(log.ItemValue("1.3", 2), "2.0.0.0") << "the newest report";
    EXPECT_EQ(log.ItemValue("1.3", 0), "1.0.0.0");
    EXPECT_EQ(log.ItemValue("2.3", 1), "Lumaro.exe");
    EXPECT_EQ(log.ItemValue("2.5", 0), "First line\r\nsecond line\r\n.");
    EXPECT_EQ(log.ItemValue("2.5", 1), "Not a number") << "the next item is not part of it";
    EXPECT_EQ(log.ItemValue("9.9", 1), "");
    EXPECT_EQ(log.ItemValue("1.3", 3), "") << "no such report";
}

TEST(LogFileText, FindsAReportOfTheSameErrorAsTheReportWritesIt) {
    // The item's ": " is the 19th and 20th character of its line: the value
    // starts at the 21st, and so do its further lines (after 20 spaces).
    const std::string indent(20, ' ');
    struct TCase {
        const char* Name;
        std::string Stored; // the message as rendered in the stored report
        std::string Value;  // the new report's message
        bool Duplicate;
    } cases[] = {
        {"the same one-line message", "Not a number", "Not a number", true},
        {"another message", "Not a number", "Not a number!", false},
        {"a longer message that starts alike", "Not a number at all", "Not a number", false},
        {"a one-line message keeps its \": \"", "Error: not a number", "Error: not a number", true},
        {"several lines, \": \" written as \":_\", empty ones as \".\"",
         "Line one:_x\r\n" + indent + "Line two\r\n" + indent + ".\r\n" + indent + "end",
         "Line one: x\nLine two\n\nend", true},
        {"the same lines with CR LF", "A\r\n" + indent + "B", "A\r\nB", true},
        {"lines not indented as the report writes them", "A\r\nB", "A\r\nB", false},
    };
    for (const TCase& c : cases) {
        TLogFileText log;
        log.Add(ReportWithMessage(c.Stored, "1.0"), 10);
        EXPECT_EQ(log.FindDuplicate(kKeys, {"00401234", "Lumaro.exe", "EConvertError", c.Value}),
                  c.Duplicate)
            << c.Name;
    }
    // An item left out of the stored report (hidden) never matches.
    TLogFileText hidden;
    std::string report = kReportA;
    report.erase(report.find("  2.5 "));
    hidden.Add(report, 10);
    EXPECT_FALSE(hidden.FindDuplicate(kKeys, {"00401234", "Lumaro.exe", "EConvertError", ""}));
    // Another address in the first report, the same error in the second.
    TLogFileText two;
    std::string other = kReportA;
    other.replace(other.find("00401234"), 8, "00409999");
    two.Add(other, 10);
    EXPECT_FALSE(
        two.FindDuplicate(kKeys, {"00401234", "Lumaro.exe", "EConvertError", "Not a number"}));
    two.Add(kReportA, 10);
    EXPECT_TRUE(
        two.FindDuplicate(kKeys, {"00401234", "Lumaro.exe", "EConvertError", "Not a number"}));
}

} // namespace
