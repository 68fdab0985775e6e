// The files a delivered report carries, their names and places in the
// temporary folder, and the order of the attachment list. Portable: the
// temporary folder and the report's facts are given.
#pragma once

#include "framework/Classes.h"
#include "report/config/VantorLogOptions.h"

#include <string>

enum class TWorkingFile { LogCopy, Screenshot, LastHtmlPage, XmlCopy, Archive };

// A report's start, as its copies are stamped with it.
struct TReportTime {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};

// What the working files of one report depend on.
struct TWorkingFilesContext {
    std::string TempFolder;  // with its trailing separator
    std::string LogFileName; // the log file's full path
    const TVantorModuleOptions* Options = nullptr;
    bool ScreenshotRequested = false; // still wanted after the dialog
    bool HasLastHtmlPage = false;     // the report holds a last page
    TReportTime StartTime;
};

// The file's full path in the temporary folder, or "" when it is not in use.
std::string WorkingFileName(TWorkingFile kind, const TWorkingFilesContext& context);

// The file name without folder; with TimestampCopies, the report's start
// inserted before the extension ("Report_20261206142005.txt").
std::string TimestampedName(const std::string& path, const TWorkingFilesContext& context);

// The files to attach, in order: the extra files the options name, the log
// copy, the screenshot, the last HTML page, the XML copy.
void BuildAttachmentList(const TWorkingFilesContext& context, TStringList& list);
