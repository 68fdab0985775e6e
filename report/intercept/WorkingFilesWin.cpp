/*
 * Handles the Windows side of the working files: finds the temporary folder and writes the XML
 * copy and the last HTML page to the paths that WorkingFileName gives.
 */
#include "report/intercept/WorkingFilesWin.h"

#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/content/LogExport.h"
#include "report/content/LogFile.h"
#include "report/intercept/ReportTextWin.h"

#include <windows.h>

std::string TemporaryFolder() {
    char folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof folder, folder);
    // A length above MAX_PATH is the size GetTempPathA would need, so the path did not fit in the
    // buffer.
    if (length == 0 || length > MAX_PATH)
        return {};
    std::string path(folder, length);
    // The working-file names are appended directly to this folder, so it must end in a separator.
    if (path.back() != '\\')
        path += '\\';
    return path;
}

void WriteXmlCopy(const TWorkingFilesContext& context, const std::string& reportText) {
    const std::string xmlCopy = WorkingFileName(TWorkingFile::XmlCopy, context);
    if (xmlCopy.empty())
        return;
    const std::string logCopy = WorkingFileName(TWorkingFile::LogCopy, context);
    if (!logCopy.empty()) {
        // The XML comes from the log copy's path, so that copy has to be written before this call.
        TLogFile(logCopy, true).ExportXML(xmlCopy, AnsiCodePoint);
        return;
    }
    // Without a log copy, the XML holds only this report's text.
    TLogFileText alone;
    alone.Add(reportText, 1);
    WriteFileWhole(xmlCopy, ExportXML(alone, AnsiCodePoint), "the XML copy");
}

void SaveLastHtmlPage(const TWorkingFilesContext& context, const std::string& page) {
    const std::string file = WorkingFileName(TWorkingFile::LastHtmlPage, context);
    if (file.empty())
        return;
    // CREATE_ALWAYS replaces a page left from an earlier report. A failed open or write is not
    // reported to the caller.
    TFileHandle handle(CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (handle)
        WriteFile(handle.Get(), page.data(), static_cast<DWORD>(page.size()), &written, nullptr);
}
