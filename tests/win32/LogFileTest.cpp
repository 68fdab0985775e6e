// The log file when another program holds it: a file held alone is never
// replaced by fewer reports, and one that cannot be replaced is written over in
// place.
#include "report/content/LogFile.h"

#include "framework/SysUtils.h"

#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

const std::string kReport = "VantorLog 5.0.5\r\n\r\nException:\r\n----\r\n  2.4 Type: E\r\n";

std::string LogWithOneReport(const std::string& name) {
    const std::string file = TempFolder() + name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << kReport << "\r\n\r\n\r\n";
    return file;
}

size_t StoredCount(const std::string& file) {
    TLogFileText text;
    text.Load(ReadWholeFile(file));
    return text.Count();
}

// A file another program holds alone is left alone: the report goes to the
// user's own folder, and no save replaces the held file by fewer reports.
TEST(LogFileStore, AFileHeldAloneIsLeftAloneAndTheReportGoesElsewhere) {
    const std::string file = LogWithOneReport("log-held-alone.elf");
    std::string elsewhere;
    {
        TFileHandle holder(
            CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(holder);
        TLogFile log(file, false);
        elsewhere = log.FileName();
        log.Add(kReport, 10);
        log.Save();
    }
    EXPECT_NE(elsewhere, file);
    EXPECT_EQ(StoredCount(file), 1u);
    EXPECT_GE(StoredCount(elsewhere), 1u);
    DeleteFileA(file.c_str());
    DeleteFileA(elsewhere.c_str());
}

TEST(LogFileStore, AFileThatCannotBeReplacedIsWrittenOverInPlace) {
    const std::string file = LogWithOneReport("log-held-open.elf");
    {
        // A viewer that lets others read and write, but not rename over it.
        TFileHandle viewer(CreateFileA(file.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                       0, nullptr));
        ASSERT_TRUE(viewer);
        TLogFile log(file, false);
        log.Add(kReport, 10);
        log.Save();
    }
    EXPECT_EQ(StoredCount(file), 2u);
    DeleteFileA(file.c_str());
}

} // namespace
