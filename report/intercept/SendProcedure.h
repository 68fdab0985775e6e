// The delivery of one report: its files gathered (and packed), the e-mail and
// web steps, the outcome told and kept, the working files removed. The job
// holds copies of everything it uses, so that another exception handled
// meanwhile cannot change or free it. Win32.
#pragma once

#include "framework/Classes.h"
#include "report/config/VantorLogOptions.h"
#include "report/delivery/MailDelivery.h"
#include "report/delivery/WebDelivery.h"
#include "report/intercept/WorkingFiles.h"

#include <functional>
#include <memory>
#include <string>

// The program's say in the delivery (the library's events, for this report).
struct TSendEvents {
    std::function<void(TStringList& files)> AttachedFiles;
    TMailEvents Mail;
    TWebEvents Web;
};

struct TSendJob {
    std::unique_ptr<TVantorModuleOptions> Options; // the options in force, copied
    TWorkingFilesContext Files;                    // its Options is the copy; its own folder
    std::string ReportText;                        // this report
    std::string SendText;                          // the report, or the whole log
    std::string LastHtmlPage;
    bool Windowed = false; // the program can show windows
    // The failing thread stands until the report is over (a freeze): none of
    // its windows may own the clipboard.
    bool FailingThreadHeld = false;
    TSendEvents Events;
};

// The report's own working folder inside the temporary folder, made on demand
// (with its trailing separator); "" when it cannot be made.
std::string MakeWorkingFolder(uint32_t reportNumber);
// Deletes the working files and the folder; the log file's own path is never touched.
void RemoveWorkingFolder(const TWorkingFilesContext& files);

// Runs the delivery; true when it succeeded (also when nothing was to be sent).
// Never raises.
bool RunSendProcedure(TSendJob& job);

// The kept archives of a folder: the library's own ("CompressFiles.tgz",
// "CompressFiles_<time>.tgz"), all but the last ten by name deleted.
void PruneKeptArchives(const std::string& folder);
// Whether a file name is one of the library's kept archives. Portable rule.
bool IsKeptArchiveName(const std::string& name);
