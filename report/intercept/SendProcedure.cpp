/*
 * Delivers one report. RunSendProcedure first gathers the working files into a list: it writes the
 * log copy, the last page and the XML copy, lets the program edit the list, drops names that do
 * not exist, and packs them into one archive when asked. It then sends them by e-mail and by web,
 * tells or keeps the outcome, and deletes the working files it made. WorkingFile is the gate every
 * writer and deleter shares: an empty path means there is no working folder or the path would be
 * the log, and callers skip it. MakeWorkingFolder and RemoveWorkingFolder bracket a report's
 * folder, and PruneKeptArchives caps the archives kept beside the log.
 */
#include "report/intercept/SendProcedure.h"

#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/content/LogFile.h"
#include "report/content/ModuleFacts.h"
#include "report/delivery/MailDelivery.h"
#include "report/delivery/TarGzWriter.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/ReportTextWin.h"
#include "report/intercept/ThreadTracking.h"
#include "report/intercept/WorkingFilesWin.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// At most this many kept archives survive PruneKeptArchives; with 12 matching names the first two
// by name are deleted.
const size_t kKeptArchives = 10;
// Six characters, three CRLF pairs; the log copy always ends with them, appended only when they
// are not already there.
const char kReportEnd[] = "\r\n\r\n\r\n";

bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FullPath(const std::string& path) {
    char full[MAX_PATH * 2] = {};
    // GetFullPathNameA returns the needed size rather than a length when the buffer is too small,
    // so zero or any value not below the buffer size falls back to the path as given.
    const DWORD length = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    return length > 0 && length < sizeof full ? std::string(full, length) : path;
}

bool SamePath(const std::string& a, const std::string& b) {
    // Empty paths never match, so an unset log name cannot blank a working file; full paths are
    // compared without regard to case.
    return !a.empty() && !b.empty() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, FullPath(a).c_str(), -1,
                          FullPath(b).c_str(), -1) == CSTR_EQUAL;
}

// A working file, unless there is no working folder or it is the log itself.
std::string WorkingFile(TWorkingFile kind, const TWorkingFilesContext& files) {
    if (files.TempFolder.empty())
        return {};
    const std::string path = WorkingFileName(kind, files);
    // A working file that would be the log itself yields "", and every caller treats "" as skip,
    // so the log is never overwritten or deleted here.
    return SamePath(path, files.LogFileName) ? std::string() : path;
}

struct TClipboardCopy {
    std::string Text;
    bool OwnedByMainWindow;
};

DWORD WINAPI CopyToClipboardThread(LPVOID parameter) {
    // The thread owns the heap copy, so the text outlives CopyToClipboardBounded even when the
    // wait below gives up.
    const std::unique_ptr<TClipboardCopy> copy(static_cast<TClipboardCopy*>(parameter));
    CopyToClipboard(copy->Text, copy->OwnedByMainWindow);
    return 0;
}

// Puts the report on the clipboard from a thread of its own: emptying the
// clipboard sends a message to its owner, often the program's main window,
// whose thread may be waiting for the report's lock.
void CopyToClipboardBounded(const std::string& text, bool ownedByMainWindow) {
    auto copy = std::make_unique<TClipboardCopy>(TClipboardCopy{text, ownedByMainWindow});
    TKernelHandle thread(
        SystemCreateThread()(nullptr, 0, CopyToClipboardThread, copy.get(), 0, nullptr));
    if (!thread)
        return;
    // Released only once the thread exists; if creation fails, the unique_ptr still frees the
    // copy.
    copy.release(); // the thread's now
    // Waits at most 5000 ms; an owner that does not answer leaves the copy thread running on its
    // own while delivery goes on.
    WaitForSingleObject(thread.Get(), 5000);
}

void DeleteWorkingFile(TWorkingFile kind, const TWorkingFilesContext& files) {
    const std::string path = WorkingFile(kind, files);
    if (!path.empty())
        DeleteFileA(path.c_str());
}

std::vector<TMailAttachment> Attachments(const TStringList& list,
                                         const TWorkingFilesContext& files) {
    std::vector<TMailAttachment> attachments;
    for (int i = 0; i < list.Count(); ++i)
        attachments.push_back({list[i], TimestampedName(list[i], files)});
    return attachments;
}

// Packs the files under their display names; the archive exists only once
// it is whole.
void Pack(const TStringList& list, const TWorkingFilesContext& files, const std::string& archive) {
    TTGZWriter writer(archive);
    for (int i = 0; i < list.Count(); ++i)
        writer.AddFile(list[i], TimestampedName(list[i], files));
    writer.Finish();
}

// The warning code of a delivery that failed before either way ran: the
// code of the way that was to run first.
TVantorLogErrorCode DeliveryErrorCode(const TVantorModuleOptions& options) {
    // Mail is checked first because it runs first; only with no mail method does the web method
    // pick the code.
    switch (options.MailMethod()) {
    case TMailMethod::None:
        break;
    case TMailMethod::SmtpServer:
    case TMailMethod::SmtpDirect:
        return TVantorLogErrorCode::eeEmailSMTPError;
    default:
        return TVantorLogErrorCode::eeEmailMAPIError;
    }
    switch (options.WebMethod()) {
    case TWebMethod::Https:
        return TVantorLogErrorCode::eeWebHTTPSError;
    case TWebMethod::Ftp:
        return TVantorLogErrorCode::eeWebFTPError;
    default:
        return TVantorLogErrorCode::eeWebHTTPError;
    }
}

void TellOutcome(const TVantorModuleOptions& options, bool outcome) {
    const UINT flags = MB_OK | MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION |
                       (outcome ? MB_ICONINFORMATION : MB_ICONERROR);
    // The outcome picks both the text entry and the icon; with no owner window and MB_TOPMOST the
    // box stands above the program's windows.
    MessageBoxA(nullptr, options.Text(outcome ? 94 : 95).c_str(), options.Text(0).c_str(), flags);
}

// Gathers the files: the log copy, the last page, the XML copy, the list and
// the program's changes to it, the files that exist; packed when asked.
void GatherFiles(TSendJob& job, TStringList& list) {
    const TVantorModuleOptions& options = *job.Options;
    const TWorkingFilesContext& files = job.Files;
    const std::string logCopy = WorkingFile(TWorkingFile::LogCopy, files);
    if (!logCopy.empty()) {
        // A copy, so job.SendText stays as it was for the e-mail step.
        std::string text = job.SendText;
        // A text ending in a single "\r\n" still gets all six characters appended, not just the
        // missing four.
        if (text.size() < 6 || text.compare(text.size() - 6, 6, kReportEnd) != 0)
            text += kReportEnd;
        try {
            WriteFileWhole(logCopy, text, "the log copy");
        } catch (...) {
            // Sent without it.
        }
    }
    // The last page is saved only when one was captured and there is a folder to hold it.
    if (files.HasLastHtmlPage && !files.TempFolder.empty())
        SaveLastHtmlPage(files, job.LastHtmlPage);
    if (!WorkingFile(TWorkingFile::XmlCopy, files).empty())
        WriteXmlCopy(files, job.ReportText);
    BuildAttachmentList(files, list);
    // The program's handler may add or remove names before the existence check, so its additions
    // are filtered like the rest.
    if (job.Events.AttachedFiles)
        job.Events.AttachedFiles(list);
    // Walks from the end so that Delete does not shift indexes still to be visited; names are
    // trimmed only for the check, and the list keeps them as given.
    for (int i = list.Count(); i-- > 0;)
        if (!FileExists(Trim(list[i])))
            list.Delete(i);
    const std::string archive = WorkingFile(TWorkingFile::Archive, files);
    if ((options.SendFlags() & sfPackAttachments) && !archive.empty()) {
        // Afterwards the list holds only the archive, which RunSendProcedure later recognizes so
        // that it moves the file instead of packing it again.
        Pack(list, files, archive);
        list.Clear();
        list.Add(archive);
    }
}

} // namespace

std::string MakeWorkingFolder(uint32_t reportNumber) {
    const std::string temporary = TemporaryFolder();
    if (temporary.empty())
        return {};
    char name[64];
    // Example: process 0x1A2B and report 3 give "<temp>VantorLog_00001A2B_3\".
    std::snprintf(name, sizeof name, "VantorLog_%08lX_%u\\",
                  static_cast<unsigned long>(GetCurrentProcessId()), reportNumber);
    const std::string folder = temporary + name;
    // An existing folder is reused once its files are emptied; any other failure returns "", so
    // the report runs without working files.
    if (!CreateDirectoryA(folder.c_str(), nullptr)) {
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return {};
        // Left by an earlier process of the same number: nothing of it goes out.
        WIN32_FIND_DATAA found;
        TFindHandle find(FindFirstFileA((folder + "*").c_str(), &found));
        if (find) {
            do {
                // Only files are deleted; subfolders stay.
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    DeleteFileA((folder + found.cFileName).c_str());
            } while (FindNextFileA(find.Get(), &found));
        }
    }
    return folder;
}

void RemoveWorkingFolder(const TWorkingFilesContext& files) {
    if (files.TempFolder.empty())
        return;
    // Each kind passes through WorkingFile, so the log's own path is skipped; RemoveDirectoryA
    // succeeds only if nothing else is left in the folder.
    for (TWorkingFile kind :
         {TWorkingFile::LogCopy, TWorkingFile::Screenshot, TWorkingFile::LastHtmlPage,
          TWorkingFile::XmlCopy, TWorkingFile::Archive})
        DeleteWorkingFile(kind, files);
    RemoveDirectoryA(files.TempFolder.c_str());
}

bool IsKeptArchiveName(const std::string& name) {
    std::string upper = name;
    // An upper-cased copy, so the match ignores case as Windows file names do.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "COMPRESSFILES.TGZ")
        return true;
    const std::string head = "COMPRESSFILES_", tail = ".TGZ";
    // The timestamped form is exactly 14 + 14 + 4 = 32 characters:
    // "compressfiles_12345678901234.TGZ" matches, a 13-digit stamp does not.
    if (upper.size() != head.size() + 14 + tail.size() ||
        upper.compare(0, head.size(), head) != 0 ||
        upper.compare(upper.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    for (size_t i = head.size(); i < head.size() + 14; ++i)
        if (!std::isdigit(static_cast<unsigned char>(upper[i])))
            return false;
    return true;
}

void PruneKeptArchives(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    TFindHandle find(FindFirstFileA((folder + "*.tgz").c_str(), &found));
    if (find) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                IsKeptArchiveName(found.cFileName))
                names.push_back(found.cFileName);
        } while (FindNextFileA(find.Get(), &found));
    }
    // Timestamped names of the same case differ only in their digits, so sorting puts the smallest
    // stamps first, and those are the ones deleted.
    std::sort(names.begin(), names.end());
    // With 12 names, i + 10 < 12 holds for i = 0 and 1, so two go; with ten or fewer, none do.
    for (size_t i = 0; i + kKeptArchives < names.size(); ++i)
        DeleteFileA((folder + names[i]).c_str());
}

bool RunSendProcedure(TSendJob& job) {
    const TVantorModuleOptions& options = *job.Options;
    const TWorkingFilesContext& files = job.Files;
    // Starts true, so a job with neither way chosen reports success.
    bool outcome = true;
    TStringList list;
    try {
        ClearWarning();
        try {
            GatherFiles(job, list);
        } catch (...) {
            // Nothing is sent without its files; what follows still runs.
            WarningFromException(DeliveryErrorCode(options), "Send");
            outcome = false;
            list.Clear();
        }
        // Built once and handed to both ways, so each sends the same files under the same names.
        const std::vector<TMailAttachment> attachments = Attachments(list, files);
        // Fixed before the mail step changes outcome, so a failed e-mail does not stop the web
        // upload.
        const bool gathered = outcome;
        if (gathered && options.MailMethod() != TMailMethod::None) {
            TMailStep step;
            step.Options = &options;
            step.Attachments = attachments;
            step.SendText = job.SendText;
            step.ReportText = job.ReportText;
            step.Windowed = job.Windowed;
            step.CreateThread = SystemCreateThread();
            outcome = SendByEmail(step, job.Events.Mail);
        }
        if (gathered && options.WebMethod() != TWebMethod::None) {
            TWebStep step;
            step.Options = &options;
            step.Attachments = attachments;
            step.Windowed = job.Windowed;
            step.CreateThread = SystemCreateThread();
            // Both ways go when both are chosen; the outcome needs both.
            const bool uploaded = SendByWeb(step, job.Events.Web);
            outcome = outcome && uploaded;
        }
        if (!outcome && (options.BehaviourFlags() & bfClipboardOnSendFailure))
            CopyToClipboardBounded(job.ReportText, !job.FailingThreadHeld);
        if (options.SendFlags() & sfReportSendResult)
            TellOutcome(options, outcome);
        if (!outcome && (options.BehaviourFlags() & bfKeepFilesOnSendFailure)) {
            // The kept archive goes beside the log file, under a timestamped name.
            std::string folder = FolderOfFile(files.LogFileName);
            if (!folder.empty() && folder.back() != '\\')
                folder += '\\';
            const std::string kept = folder + TimestampedName("CompressFiles.tgz", files);
            try {
                const std::string archive = WorkingFile(TWorkingFile::Archive, files);
                // When the list is only the packed working archive, it is moved rather than packed
                // again; otherwise the gathered files are packed straight into the kept name.
                if (list.Count() == 1 && !archive.empty() && list[0] == archive)
                    MoveFileA(archive.c_str(), kept.c_str()); // an existing one stays
                else if (list.Count() > 0)
                    Pack(list, files, kept);
                // Pruned after the new archive is added, so it counts among the ten.
                PruneKeptArchives(folder);
            } catch (...) {
                WarningFromException(DeliveryErrorCode(options), "Keep");
            }
        }
    } catch (...) {
        // Any exception that escapes the steps counts as failure, so the function itself never
        // raises.
        outcome = false;
    }
    // Runs after the try, so the working files go on every path; the screenshot is left for
    // RemoveWorkingFolder.
    for (TWorkingFile kind : {TWorkingFile::Archive, TWorkingFile::XmlCopy,
                              TWorkingFile::LastHtmlPage, TWorkingFile::LogCopy})
        DeleteWorkingFile(kind, files);
    return outcome;
}
