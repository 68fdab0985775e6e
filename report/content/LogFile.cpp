#include "report/content/LogFile.h"

#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"

#include <windows.h>

#include <cctype>
#include <cstdio>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A store that writes waits this long for another process's store.
constexpr DWORD kLockWait = 30000;

// The name of the lock every process of the machine's session takes for one
// log file: its full path, without regard to case, hashed (FNV-1a).
std::string LockName(const std::string& fileName) {
    char full[MAX_PATH] = {};
    const DWORD n = GetFullPathNameA(fileName.c_str(), MAX_PATH, full, nullptr);
    const std::string path = n > 0 && n < MAX_PATH ? std::string(full) : fileName;
    uint32_t hash = 2166136261u;
    for (char c : path) {
        hash ^= static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(c)));
        hash *= 16777619u;
    }
    char name[40];
    std::snprintf(name, sizeof name, "VantorLogFile-%08X", hash);
    return name;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// Where no file can be made beside it, or the file cannot be replaced (a
// viewer holds it open), it is written over in place, as the only way left.
void WriteInPlace(const std::string& name, const std::string& bytes, const std::string& what) {
    TFileHandle out(CreateFileA(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out || !WriteAll(out.Get(), bytes) || !SetEndOfFile(out.Get()))
        throw Exception("Cannot write " + what + " \"" + name + "\".");
}

} // namespace

bool ReadFileWhole(const std::string& name, std::string& bytes, const std::string& what) {
    bytes.clear();
    TFileHandle file(CreateFileA(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return false;
        throw Exception(what + " \"" + name + "\" cannot be opened (error " +
                        std::to_string(error) + ").");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart < 0 || size.QuadPart > (256 << 20))
        throw Exception(what + " \"" + name + "\" cannot be read: its size is " +
                        "unknown or too large.");
    bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD got = 0;
        if (!ReadFile(file.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                      &got, nullptr))
            throw Exception(what + " \"" + name + "\" cannot be read.");
        if (got == 0)
            break; // it was cut meanwhile: what is there is the file
        done += got;
    }
    bytes.resize(done);
    return true;
}

// Writes bytes whole beside name, then puts them in its place in one step: a
// write cut short leaves the old file as it was. what names the file in the
// message of the Exception raised on failure.
void WriteFileWhole(const std::string& name, const std::string& bytes, const std::string& what) {
    const std::string temporary = name + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
    {
        TFileHandle out(CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) {
            const DWORD error = GetLastError();
            if (error == ERROR_ACCESS_DENIED) {
                WriteInPlace(name, bytes, what);
                return;
            }
            throw Exception("Cannot write " + what + " \"" + name + "\".");
        }
        DWORD written = 0;
        const bool whole = WriteFile(out.Get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                     &written, nullptr) &&
                           written == bytes.size() && FlushFileBuffers(out.Get());
        if (!whole) {
            out.Reset();
            DeleteFileA(temporary.c_str());
            throw Exception("Cannot write " + what + " \"" + name + "\".");
        }
    }
    if (!MoveFileExA(temporary.c_str(), name.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileA(temporary.c_str());
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            WriteInPlace(name, bytes, what);
            return;
        }
        throw Exception("Cannot replace " + what + " \"" + name + "\".");
    }
}

TLogFile::TLogFile(const std::string& fileName, bool readOnly)
    : fileName_(fileName), readOnly_(readOnly) {
    // The lock is the requested file's: every process of the program asks for
    // the same name. Taken before the place is decided, since finding a
    // writable place may create and delete the file.
    const std::string lockName = LockName(fileName);
    lock_.Reset(CreateMutexA(nullptr, FALSE, lockName.c_str()));
    // Made by a process of another user or level: waiting on it is still allowed.
    if (!lock_ && GetLastError() == ERROR_ACCESS_DENIED)
        lock_.Reset(OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, lockName.c_str()));
    if (!lock_)
        throw Exception("Cannot lock the log file \"" + fileName + "\".");
    const DWORD waited = WaitForSingleObject(lock_.Get(), kLockWait);
    // An owner that ended without letting go left the file whole (a save
    // replaces it in one step): the lock is this store's now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        lock_.Reset();
        throw Exception("The log file \"" + fileName + "\" stays locked by another process.");
    }
    locked_ = true;
    try {
        std::string writable;
        if (WritableLocation(fileName, true, writable))
            fileName_ = writable;
        // Loaded under the lock: what another process saved before is kept.
        std::string bytes;
        ReadFileWhole(fileName_, bytes, "The log file");
        text_.Load(bytes);
    } catch (...) {
        Unlock();
        throw;
    }
    // A store that only reads lets go at once.
    if (readOnly_)
        Unlock();
}

void TLogFile::Unlock() {
    if (locked_)
        ReleaseMutex(lock_.Get());
    locked_ = false;
}

TLogFile::~TLogFile() {
    Unlock();
}

void TLogFile::Save() {
    if (readOnly_)
        throw Exception("The log file \"" + fileName_ + "\" was opened only to be read.");
    WriteFileWhole(fileName_, text_.FileBytes(), "the log file");
}

void TLogFile::ExportXML(const std::string& fileName, TCodePointOf codePointOf) const {
    WriteFileWhole(fileName, ::ExportXML(text_, codePointOf), "the XML copy of the log");
}
