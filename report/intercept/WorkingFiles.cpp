/*
 * Works out the temporary-folder paths of a report's working files from the module options and the
 * report's context, stamps file names with the report's start time, and builds the ordered list of
 * files to attach. WorkingFileName is the single rule for whether a file is in use: an empty
 * result means "not in use", and BuildAttachmentList relies on that to drop it.
 */
#include "report/intercept/WorkingFiles.h"

#include "framework/SysUtils.h"
#include "report/content/ModuleFacts.h"

#include <cstdio>

namespace {

// Where the extension of a file name starts, or its end.
size_t ExtensionStart(const std::string& name) {
    // For "Report.txt" this gives 6; for "Report" it gives the size, so substr(0, start) is the
    // whole name and substr(start) is empty.
    const size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name.size() : dot;
}

} // namespace

std::string WorkingFileName(TWorkingFile kind, const TWorkingFilesContext& context) {
    const TVantorModuleOptions* options = context.Options;
    // Without options every kind, including the archive, is reported as not in use.
    if (!options)
        return {};
    const uint16_t send = options->SendFlags();
    const std::string logName = FileNameOfPath(context.LogFileName);
    switch (kind) {
    case TWorkingFile::LogCopy:
        // No log copy when the log travels in the mail body or no log file is named.
        return options->LogInMailBody() || logName.empty() ? std::string()
                                                           : context.TempFolder + logName;
    case TWorkingFile::Screenshot:
        return (send & sfAttachScreenshot) ? context.TempFolder + "Screenshot.png" : std::string();
    case TWorkingFile::LastHtmlPage:
        return (send & sfAttachLastPage) ? context.TempFolder + "LastHTMLPage.html" : std::string();
    case TWorkingFile::XmlCopy:
        // From a log at "C:\Logs\Report.txt" this yields TempFolder + "Report.xml".
        return (send & sfAttachXmlCopy) && !logName.empty()
                   ? context.TempFolder + logName.substr(0, ExtensionStart(logName)) + ".xml"
                   : std::string();
    case TWorkingFile::Archive:
        // The archive name does not depend on any send flag.
        return context.TempFolder + "CompressFiles.tgz";
    }
    return {};
}

std::string TimestampedName(const std::string& path, const TWorkingFilesContext& context) {
    const std::string name = FileNameOfPath(path);
    if (!context.Options || !(context.Options->SendFlags() & sfTimestampCopies))
        return name;
    const TReportTime& t = context.StartTime;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d%02d%02d%02d", t.Year, t.Month, t.Day, t.Hour,
                  t.Minute, t.Second);
    // A name without a dot gets the stamp at its end, e.g. "Report" becomes
    // "Report_20261206142005".
    const size_t extension = ExtensionStart(name);
    return name.substr(0, extension) + stamp + name.substr(extension);
}

void BuildAttachmentList(const TWorkingFilesContext& context, TStringList& list) {
    list.Clear();
    auto add = [&list](const std::string& file) {
        if (!file.empty())
            list.Add(file);
    };
    if (context.Options) {
        const std::string extra = Trim(context.Options->ExtraFiles());
        size_t start = 0;
        for (;;) {
            // Splitting "a.txt; ;b.log" yields "a.txt", "" and "b.log"; the empty piece is dropped
            // by add. On the last piece semicolon is npos, so substr runs to the end.
            const size_t semicolon = extra.find(';', start);
            add(Trim(extra.substr(start, semicolon - start)));
            if (semicolon == std::string::npos)
                break;
            start = semicolon + 1;
        }
    }
    add(WorkingFileName(TWorkingFile::LogCopy, context));
    // The context flags and the send flags must both allow the screenshot and the last page.
    if (context.ScreenshotRequested)
        add(WorkingFileName(TWorkingFile::Screenshot, context));
    if (context.HasLastHtmlPage)
        add(WorkingFileName(TWorkingFile::LastHtmlPage, context));
    add(WorkingFileName(TWorkingFile::XmlCopy, context));
}
