// The log file store: one text file of reports per program, loaded, added to,
// kept to a number of reports and written back. A store that writes holds the
// file's lock (a named mutex, shared by every process of the session) from
// loading to the end of its life, and a save replaces the file whole, so that
// two processes saving at once lose no report and a save cut short destroys
// none. The file itself is never held open: a save renames over it (or, where
// the file cannot be replaced, writes over it). A store is used by the thread
// that made it, whose lock it holds.
#pragma once

#include "framework/Classes.h"
#include "framework/WinHandles.h"
#include "report/content/LogExport.h"
#include "report/content/LogFileText.h"

#include <string>
#include <vector>

// Writes bytes as the whole new content of a file: beside it first, then put
// in its place in one step (or over it, where it cannot be replaced). Raises
// Exception naming what is written when that fails.
void WriteFileWhole(const std::string& name, const std::string& bytes, const std::string& what);
// Reads a whole file of at most 256 MB. False (and no bytes) when it is not
// there; raises Exception naming what is read when it cannot be read.
bool ReadFileWhole(const std::string& name, std::string& bytes, const std::string& what);

class TLogFile : public TObject {
public:
    // fileName: where the options put the log; when it cannot be written there,
    // the user's own VantorLog folder. readOnly: only to be read; the lock is
    // then held only while loading. Raises Exception when the lock cannot be
    // taken.
    TLogFile(const std::string& fileName, bool readOnly);
    ~TLogFile() override;

    const std::string& FileName() const { return fileName_; }

    void Add(const std::string& reportText, int keep) { text_.Add(reportText, keep); }
    // Replaces the file by the reports now held. Raises Exception on failure,
    // leaving the file as it was.
    void Save();

    size_t Count() const { return text_.Count(); }
    std::string Text() const { return text_.Text(); }
    std::string ItemValue(const std::string& key, size_t index) const {
        return text_.ItemValue(key, index);
    }
    bool FindDuplicate(const std::vector<std::string>& keys,
                       const std::vector<std::string>& values) const {
        return text_.FindDuplicate(keys, values);
    }
    const TLogFileText& Reports() const { return text_; }

    // One report as a Log element of the XML copy; empty when there is no such
    // report. codePointOf: the code page the reports were written in.
    std::string LogToXML(size_t index, TCodePointOf codePointOf = Latin1CodePoint) const {
        return index < text_.Count() ? ::LogToXML(text_.Entry(index), codePointOf) : std::string();
    }
    // Writes the XML copy of every report to fileName, replacing the file whole.
    // Raises Exception on failure, leaving the file as it was.
    void ExportXML(const std::string& fileName, TCodePointOf codePointOf = Latin1CodePoint) const;

private:
    void Unlock();

    std::string fileName_;
    bool readOnly_;
    TKernelHandle lock_; // held while this store writes (and while any store loads)
    bool locked_ = false;
    TLogFileText text_;
};
