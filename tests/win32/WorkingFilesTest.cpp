// The working files a delivered report leaves in the temporary folder: the XML
// copy (of the log copy, or of the report alone when the log goes in the mail
// body) and the last page of a web program.
#include "report/intercept/WorkingFilesWin.h"

#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Report(const std::string& value) {
    return "VantorLog 5.0.5\r\n\r\nApplication:\r\n-------------\r\n  1.1 Item: " + value +
           "\r\n\r\nCall Stack Information:\r\n----------\r\n|Address |\r\n----------\r\n"
           "----------\r\n\r\n";
}

TEST(WorkingFiles, TheXmlCopyIsOfTheLogCopyOrOfTheReportAlone) {
    const std::string folder = TempFolder() + "working-files\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    TVantorModuleOptions options("C:\\app\\Lumaro.exe", false);
    options.SetSendFlags(sfAttachXmlCopy | sfAttachLastPage);
    TWorkingFilesContext context;
    context.TempFolder = folder;
    context.LogFileName = "C:\\logs\\Lumaro.elf";
    context.Options = &options;
    {
        std::ofstream log(folder + "Lumaro.elf", std::ios::binary | std::ios::trunc);
        log << Report("first") << "\r\n\r\n\r\n" << Report("second") << "\r\n\r\n\r\n";
    }
    const std::string xml = folder + "Lumaro.xml";
    WriteXmlCopy(context, Report("this one"));
    std::string copy = ReadWholeFile(xml);
    EXPECT_EQ(Occurrences(copy, "<Log Version=\"5.0.5\">"), 2u) << copy;
    EXPECT_EQ(Occurrences(copy, "Value=\"second\""), 1u) << copy;

    options.SetLogInMailBody(true); // no log copy: the report alone
    WriteXmlCopy(context, Report("this one"));
    copy = ReadWholeFile(xml);
    EXPECT_EQ(Occurrences(copy, "<Log Version=\"5.0.5\">"), 1u) << copy;
    EXPECT_EQ(Occurrences(copy, "Value=\"this one\""), 1u) << copy;

    options.SetSendFlags(0); // not attached: nothing written
    DeleteFileA(xml.c_str());
    WriteXmlCopy(context, Report("this one"));
    EXPECT_EQ(GetFileAttributesA(xml.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(WorkingFiles, TheLastPageIsKeptOnlyWhenItIsAttached) {
    const std::string folder = TempFolder() + "working-files-page\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    TVantorModuleOptions options("C:\\app\\Lumaro.exe", false);
    TWorkingFilesContext context;
    context.TempFolder = folder;
    context.Options = &options;
    const std::string page = folder + "LastHTMLPage.html";
    DeleteFileA(page.c_str());
    options.SetSendFlags(0);
    SaveLastHtmlPage(context, "<html>not kept</html>");
    EXPECT_EQ(GetFileAttributesA(page.c_str()), INVALID_FILE_ATTRIBUTES);
    options.SetSendFlags(sfAttachLastPage);
    SaveLastHtmlPage(context, "<html>page</html>");
    EXPECT_EQ(ReadWholeFile(page), "<html>page</html>");
    // A folder that does not exist: nothing written, nothing raised.
    context.TempFolder = folder + "missing\\";
    SaveLastHtmlPage(context, "<html>page</html>");
    EXPECT_NE(TemporaryFolder(), "");
    EXPECT_EQ(TemporaryFolder().back(), '\\');
}

} // namespace
