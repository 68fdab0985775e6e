// The working files of a delivered report: their names in the temporary
// folder, the stamped names of saved copies, and the attachment list's order.
#include "report/intercept/WorkingFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TFixture {
    TVantorModuleOptions Options{"C:\\Program\\Lumaro.exe", false};
    TWorkingFilesContext Context;
    TFixture() {
        Context.TempFolder = "C:\\Temp\\";
        Context.LogFileName = "C:\\Program\\Lumaro.elf";
        Context.Options = &Options;
        Context.StartTime = {2026, 12, 6, 14, 20, 5};
    }
    // Copies the TStringList that BuildAttachmentList fills into a vector, so a case can compare
    // it with its expected list in one step.
    std::vector<std::string> Attachments() {
        TStringList list;
        BuildAttachmentList(Context, list);
        std::vector<std::string> files;
        for (int i = 0; i < list.Count(); ++i)
            files.push_back(list[i]);
        return files;
    }
};

// Each case sets the send flags, the log-in-body and extra-files options and the two report facts,
// then expects the attachment list. The order is extra files, log copy, screenshot, last page, XML
// copy. The log copy sits in the temp folder under the log file's name. A flag alone does not add
// a screenshot or page without the matching report fact.
TEST(WorkingFiles, TheAttachmentListNamesWhatTheOptionsAndTheReportAskFor) {
    struct TCase {
        const char* Name;
        uint16_t SendFlags;
        bool LogInMailBody, Screenshot, LastPage;
        std::string ExtraFiles;
        std::vector<std::string> Files;
    } cases[] = {
        {"the log copy alone", 0, false, false, false, "", {"C:\\Temp\\Lumaro.elf"}},
        {"the log in the mail body is no file", 0, true, false, false, "", {}},
        {"extra files, blanks and empty pieces skipped",
         0,
         true,
         false,
         false,
         " a.txt; ;b.txt;",
         {"a.txt", "b.txt"}},
        {"everything, in order",
         sfAttachScreenshot | sfAttachLastPage | sfAttachXmlCopy,
         false,
         true,
         true,
         "x.dat",
         {"x.dat", "C:\\Temp\\Lumaro.elf", "C:\\Temp\\Screenshot.png",
          "C:\\Temp\\LastHTMLPage.html", "C:\\Temp\\Lumaro.xml"}},
        {"a screenshot the user unticked and no page to attach",
         sfAttachScreenshot | sfAttachLastPage,
         false,
         false,
         false,
         "",
         {"C:\\Temp\\Lumaro.elf"}},
    };
    for (const TCase& c : cases) {
        TFixture f;
        f.Options.SetSendFlags(c.SendFlags);
        f.Options.SetLogInMailBody(c.LogInMailBody);
        f.Options.SetExtraFiles(c.ExtraFiles);
        f.Context.ScreenshotRequested = c.Screenshot;
        f.Context.HasLastHtmlPage = c.LastPage;
        EXPECT_EQ(f.Attachments(), c.Files) << c.Name;
    }
    TFixture f;
    f.Options.SetSendFlags(0);
    // With no flags, the archive still has its fixed name in the temp folder, while the screenshot
    // has none.
    EXPECT_EQ(WorkingFileName(TWorkingFile::Archive, f.Context), "C:\\Temp\\CompressFiles.tgz");
    EXPECT_EQ(WorkingFileName(TWorkingFile::Screenshot, f.Context), "") << "not asked for";
}

TEST(WorkingFiles, SavedCopiesCarryTheReportsStartWhenAskedTo) {
    TFixture f;
    f.Options.SetSendFlags(0);
    // Without sfTimestampCopies, only the folder is dropped.
    EXPECT_EQ(TimestampedName("C:\\Temp\\Report.txt", f.Context), "Report.txt");
    f.Options.SetSendFlags(sfTimestampCopies);
    // With the flag, an underscore and the start time go before the last extension. The time is
    // written as year, month, day, hour, minute and second, zero-padded, so second 5 becomes 05. A
    // name without a dot gets the stamp at its end, and a dot in a folder name is ignored.
    EXPECT_EQ(TimestampedName("C:\\Temp\\Report.txt", f.Context), "Report_20261206142005.txt");
    EXPECT_EQ(TimestampedName("C:\\Temp\\README", f.Context), "README_20261206142005");
    EXPECT_EQ(TimestampedName("C:\\My.Folder\\archive.tar.gz", f.Context),
              "archive.tar_20261206142005.gz");
}

} // namespace
