/*
 * Delivers a message through the user's mail client. Simple MAPI entry points are looked up in the
 * registered client library, or in mapi32.dll, and a logon session is held open for the whole
 * delivery. SendThroughMapi tries the recipients first as given, then as MAPIResolveName returns
 * them. The MAPI tables hold raw pointers into strings owned by TMapiFiles, the TMapiRecipient
 * vectors and the caller's copies of subject and body, so those owners must outlive each
 * MAPISendMail call. When MAPI fails, SendThroughMailto starts the registered mailto command and
 * raises the new program's main window; MailBugReport chains both ways.
 */
#include "report/delivery/MailClient.h"

#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/ModuleFacts.h"
#include "report/delivery/MailtoLink.h"
#include "report/delivery/SimpleMapi.h"
#include "report/intercept/InternalErrorLog.h"

#include <windows.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

using TMapiLogon = ULONG(WINAPI*)(ULONG_PTR, LPSTR, LPSTR, ULONG, ULONG, LHANDLE*);
using TMapiLogoff = ULONG(WINAPI*)(LHANDLE, ULONG_PTR, ULONG, ULONG);
using TMapiSendMail = ULONG(WINAPI*)(LHANDLE, ULONG_PTR, MapiMessage*, ULONG, ULONG);
using TMapiResolveName = ULONG(WINAPI*)(LHANDLE, ULONG_PTR, LPSTR, ULONG, ULONG, MapiRecipDesc**);
using TMapiFreeBuffer = ULONG(WINAPI*)(LPVOID);

// Entry points of one loaded client library: raw addresses inside it, usable only while that
// library stays loaded.
struct TMapiCalls {
    TMapiLogon Logon = nullptr;
    TMapiLogoff Logoff = nullptr;
    TMapiSendMail SendMail = nullptr;
    TMapiResolveName ResolveName = nullptr;
    TMapiFreeBuffer FreeBuffer = nullptr;

    // Looks up all five names even when one is missing, and is true only when every pointer was
    // found; later code calls them without further null checks.
    bool Find(HMODULE library) {
        Logon = reinterpret_cast<TMapiLogon>(Export(library, "MAPILogon"));
        Logoff = reinterpret_cast<TMapiLogoff>(Export(library, "MAPILogoff"));
        SendMail = reinterpret_cast<TMapiSendMail>(Export(library, "MAPISendMail"));
        ResolveName = reinterpret_cast<TMapiResolveName>(Export(library, "MAPIResolveName"));
        FreeBuffer = reinterpret_cast<TMapiFreeBuffer>(Export(library, "MAPIFreeBuffer"));
        return Logon && Logoff && SendMail && ResolveName && FreeBuffer;
    }
    // Casts through void* so each field can take its own function pointer type.
    static void* Export(HMODULE library, const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(library, name));
    }
};

// Logs off when the delivery ends, on every path after a logon.
class TMapiSession {
public:
    // Holds the calls by reference, so the TMapiCalls it is built from must outlive the session,
    // as the local in SendThroughMapi does.
    TMapiSession(const TMapiCalls& calls, LHANDLE session) : calls_(calls), session_(session) {}
    ~TMapiSession() { calls_.Logoff(session_, 0, 0, 0); }
    TMapiSession(const TMapiSession&) = delete;
    TMapiSession& operator=(const TMapiSession&) = delete;
    LHANDLE Get() const { return session_; }

private:
    const TMapiCalls& calls_;
    LHANDLE session_;
};

// Descriptors MAPIResolveName handed out, given back once MAPISendMail has
// returned: the recipient table points into them.
class TResolvedRecipients {
public:
    explicit TResolvedRecipients(const TMapiCalls& calls) : calls_(calls) {}
    ~TResolvedRecipients() {
        for (MapiRecipDesc* resolved : held_)
            calls_.FreeBuffer(resolved);
    }
    TResolvedRecipients(const TResolvedRecipients&) = delete;
    TResolvedRecipients& operator=(const TResolvedRecipients&) = delete;
    // Takes ownership. Each held pointer is freed once, in the destructor, which runs at the end
    // of each attempt's loop body after the send has returned.
    void Hold(MapiRecipDesc* resolved) { held_.push_back(resolved); }

private:
    const TMapiCalls& calls_;
    std::vector<MapiRecipDesc*> held_;
};

// Reads a string value in two calls, size first and then data; a null value name reads the key's
// default value. Returns "" when the key or value is missing, is not REG_SZ or REG_EXPAND_SZ, or
// is empty.
std::string RegistryString(HKEY root, const std::string& path, const char* value) {
    HKEY opened = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
        return {};
    TRegistryKey key(opened);
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key.Get(), value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ) || size == 0)
        return {};
    // The reported size includes any terminating null, so the buffer has room for it; the final
    // cut at the first null turns a 6-byte "mapi\0\0" into "mapi".
    std::string text(size, '\0');
    if (RegQueryValueExA(key.Get(), value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &size) != ERROR_SUCCESS)
        return {};
    // The second query may report fewer bytes than the first; the string never grows past its
    // buffer.
    text.resize(std::min<size_t>(size, text.size()));
    return text.substr(0, text.find('\0'));
}

// Environment variables expanded; "" when the result would pass 2048 characters.
std::string Expanded(const std::string& text) {
    char buffer[2048];
    // The returned count includes the terminating null, so a count above the buffer size means the
    // expansion did not fit; 0 means the call failed.
    const DWORD length = ExpandEnvironmentStringsA(text.c_str(), buffer, sizeof buffer);
    if (length == 0 || length > sizeof buffer)
        return {};
    return buffer;
}

// The default mail client's library, of the user and then of the machine.
std::string MailClientLibraryPath() {
    // The default client is this key's default value; that client's subkey names its library in
    // DLLPath.
    const std::string clients = "SOFTWARE\\Clients\\Mail";
    // The user's setting wins. The machine's is used only when the user has no client, or when
    // that client has no DLLPath.
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        const std::string client = RegistryString(root, clients, nullptr);
        if (client.empty())
            continue;
        const std::string path = RegistryString(root, clients + "\\" + client, "DLLPath");
        if (!path.empty())
            return Expanded(path);
    }
    return {};
}

TModuleHandle LoadMailClientLibrary() {
    TModuleHandle library;
    const std::string path = MailClientLibraryPath();
    if (!path.empty())
        library.Reset(LoadLibraryA(path.c_str()));
    // Falls back to mapi32.dll both when no client is registered and when the registered library
    // fails to load.
    if (!library)
        library.Reset(LoadLibraryA("mapi32.dll"));
    return library;
}

bool IsExistingFile(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FullPath(const std::string& path) {
    char buffer[MAX_PATH];
    // A result of MAX_PATH or more is the size needed, not a copied path; then, as on failure, the
    // given path is kept.
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
    return length == 0 || length >= MAX_PATH ? path : std::string(buffer, length);
}

std::string TableName(const std::string& text) {
    return text.substr(0, kMapiMaxName);
}

// The message's files: those that exist, at most the table's room.
struct TMapiFiles {
    std::vector<std::string> Paths, Names;
    std::vector<MapiFileDesc> Table;

    // Paths and Names are filled completely before Table is built, because Table stores data()
    // pointers into those strings and a later push_back could move them.
    explicit TMapiFiles(const std::vector<TMailAttachment>& attachments) {
        for (const TMailAttachment& attachment : attachments) {
            // Counts only files that are kept: with kMapiMaxFiles = 32, the 33rd existing file and
            // all after it are dropped, while missing files use up no room.
            if (Paths.size() == kMapiMaxFiles)
                break;
            const std::string path = Trim(attachment.Path);
            if (path.empty() || !IsExistingFile(path))
                continue;
            Paths.push_back(FullPath(path));
            Names.push_back(attachment.DisplayName.empty() ? FileNameOfPath(path)
                                                           : attachment.DisplayName);
        }
        for (size_t i = 0; i < Paths.size(); ++i) {
            MapiFileDesc file{};
            // -1 lets the client place the attachment itself instead of at a character position in
            // the note text.
            file.nPosition = static_cast<ULONG>(-1);
            file.lpszPathName = Paths[i].data();
            file.lpszFileName = Names[i].data();
            Table.push_back(file);
        }
    }
};

// One recipient of the table, with the texts it points to.
struct TMapiRecipient {
    // Name and Address are the strings the MapiRecipDesc entries point at. EntryId points into a
    // descriptor held by TResolvedRecipients, or is null for an unresolved recipient.
    std::string Name, Address;
    ULONG EntryIdSize = 0;
    void* EntryId = nullptr;
};

// First attempt: each recipient serves, unresolved, as both display name and address, cut to
// kMapiMaxName characters.
std::vector<TMapiRecipient> RecipientsAsTheyAre(const std::vector<std::string>& recipients) {
    std::vector<TMapiRecipient> table;
    for (const std::string& recipient : recipients)
        table.push_back({TableName(recipient), TableName(recipient)});
    return table;
}

std::vector<TMapiRecipient> ResolvedRecipients(const std::vector<std::string>& recipients,
                                               const TMapiCalls& calls, LHANDLE session,
                                               TResolvedRecipients& held) {
    std::vector<TMapiRecipient> table;
    for (const std::string& recipient : recipients) {
        // A writable copy, because MAPIResolveName takes a non-const LPSTR.
        std::string name = recipient;
        MapiRecipDesc* resolved = nullptr;
        // A recipient that cannot be resolved is still sent as given, so one unknown name does not
        // drop the others.
        if (calls.ResolveName(session, 0, name.data(), 0, 0, &resolved) != SUCCESS_SUCCESS ||
            !resolved) {
            table.push_back({TableName(recipient), TableName(recipient)});
            continue;
        }
        // Held before use: the entry id copied below points into this descriptor, which must stay
        // allocated until MAPISendMail has returned.
        held.Hold(resolved);
        const std::string resolvedName = resolved->lpszName ? resolved->lpszName : "";
        const std::string address = resolved->lpszAddress ? resolved->lpszAddress : "";
        if (resolvedName.empty() && address.empty())
            break;
        // When the resolved address is empty, the resolved name doubles as the address.
        table.push_back({TableName(resolvedName),
                         TableName(address.empty() ? resolvedName : address), resolved->ulEIDSize,
                         resolved->lpEntryID});
    }
    return table;
}

// Builds the recipient table and the message with pointers into recipients, files, subject and
// body. These are therefore passed by non-const reference and must outlive the call. Empty tables
// go to the client as null pointers with a count of 0.
ULONG SendMapiMessage(const TMapiCalls& calls, std::vector<TMapiRecipient>& recipients,
                      TMapiFiles& files, std::string& subject, std::string& body, ULONG flags) {
    std::vector<MapiRecipDesc> table;
    for (TMapiRecipient& recipient : recipients) {
        MapiRecipDesc entry{};
        entry.ulRecipClass = MAPI_TO;
        entry.lpszName = recipient.Name.data();
        entry.lpszAddress = recipient.Address.data();
        entry.ulEIDSize = recipient.EntryIdSize;
        entry.lpEntryID = recipient.EntryId;
        table.push_back(entry);
    }
    MapiMessage message{};
    message.lpszSubject = subject.data();
    message.lpszNoteText = body.data();
    message.nRecipCount = static_cast<ULONG>(table.size());
    message.lpRecips = table.empty() ? nullptr : table.data();
    message.nFileCount = static_cast<ULONG>(files.Table.size());
    message.lpFiles = files.Table.empty() ? nullptr : files.Table.data();
    // Without the logon's session: the client makes a fresh one.
    return calls.SendMail(0, 0, &message, flags, 0);
}

struct TWindowSearch {
    DWORD ProcessId;
    HWND Found;
};

// EnumWindows callback. TRUE keeps the enumeration going; FALSE stops it at the first window that
// passes every test, after storing that window in the search.
BOOL CALLBACK TestMainWindow(HWND wnd, LPARAM parameter) {
    auto& search = *reinterpret_cast<TWindowSearch*>(parameter);
    DWORD process = 0;
    GetWindowThreadProcessId(wnd, &process);
    if (process != search.ProcessId || !IsWindowVisible(wnd))
        return TRUE;
    const HWND owner = GetWindow(wnd, GW_OWNER);
    // An owned window is a dialog or popup, not a main window; an owner equal to the desktop still
    // counts as no owner.
    if (owner && owner != GetDesktopWindow())
        return TRUE;
    const LONG style = GetWindowLongA(wnd, GWL_EXSTYLE);
    if ((style & WS_EX_TOOLWINDOW) && !(style & WS_EX_APPWINDOW))
        return TRUE;
    search.Found = wnd;
    return FALSE;
}

// The process's main window: its first visible top-level window without an
// owner that is no tool window, unless it is also an application window.
HWND MainWindowOf(DWORD processId) {
    TWindowSearch search{processId, nullptr};
    EnumWindows(TestMainWindow, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// Reads the file as bytes; a missing file gives "", because the stream iterator stops at once.
std::string FileText(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

bool SendThroughMapi(const std::string& recipients, const std::string& subject,
                     const std::string& body, const std::vector<TMailAttachment>& attachments,
                     bool showComposeWindow) {
    const std::vector<std::string> recipientList = SplitRecipients(recipients);
    const TModuleHandle library = LoadMailClientLibrary();
    if (!library) {
        Warning(TVantorLogErrorCode::eeEmailMAPIError, "Cannot open the MAPI dll.");
        return false;
    }
    TMapiCalls calls;
    if (!calls.Find(library.Get())) {
        Warning(TVantorLogErrorCode::eeEmailMAPIError, "Cannot found the MAPI functions.");
        return false;
    }
    LHANDLE logon = 0;
    // MAPI_LOGON_UI lets the client ask for a profile. The session only keeps the user logged on
    // during the sends, which run without it.
    if (calls.Logon(0, nullptr, nullptr, MAPI_LOGON_UI, 0, &logon) != SUCCESS_SUCCESS) {
        Warning(TVantorLogErrorCode::eeEmailMAPIError, "Cannot LogOn into the MAPI service.");
        return false;
    }
    // From here on, every return logs off through the destructor.
    const TMapiSession session(calls, logon);
    // Built once and reused by both attempts; its Table points into its own strings.
    TMapiFiles files(attachments);
    std::string subjectText = subject;
    std::string bodyText = body;
    // MAPI_DIALOG shows the compose window. With showComposeWindow false the flags are
    // MAPI_LOGON_UI alone, and the message is sent without a window.
    const ULONG flags = MAPI_LOGON_UI | (showComposeWindow ? MAPI_DIALOG : 0);
    // Attempt 0 sends the recipients as given and attempt 1 resolves them first. Any result other
    // than success or user abort moves on to the next attempt; after both fail, a warning is
    // logged.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Declared inside the loop so that the resolved descriptors are freed right after this
        // attempt's send.
        TResolvedRecipients held(calls);
        std::vector<TMapiRecipient> table =
            attempt == 0 ? RecipientsAsTheyAre(recipientList)
                         : ResolvedRecipients(recipientList, calls, session.Get(), held);
        const ULONG result = SendMapiMessage(calls, table, files, subjectText, bodyText, flags);
        // A cancelled compose window counts as done, so the caller does not open a mailto window
        // as well.
        if (result == SUCCESS_SUCCESS || result == MAPI_USER_ABORT)
            return true;
    }
    Warning(TVantorLogErrorCode::eeEmailMAPIError, "Cannot send the MAPI message.");
    return false;
}

bool SendThroughMailto(const std::string& recipients, const std::string& subject,
                       const std::string& message, const std::string& reportText) {
    // The registered open command of the mailto protocol with environment variables expanded; ""
    // when none is registered, and that value goes to MailtoCommandLine as it is.
    const std::string command =
        Expanded(RegistryString(HKEY_CLASSES_ROOT, "mailto\\shell\\open\\command", nullptr));
    const std::string link = MailtoLink(recipients, subject, MailtoBody(message, reportText));
    // Non-const because CreateProcessA may write into its command line buffer.
    std::string commandLine = MailtoCommandLine(command, link);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWMAXIMIZED;
    PROCESS_INFORMATION started{};
    // No application name is given, so the program is taken from the start of the command line.
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                        &startup, &started)) {
        Warning(TVantorLogErrorCode::eeEmailShellError, SystemErrorText(GetLastError()));
        return false;
    }
    // Both handles are closed on return; the started process keeps running.
    const TKernelHandle process(started.hProcess);
    const TKernelHandle thread(started.hThread);
    // The mail program stays open while the user writes; waiting for its end
    // would hold the failing program (and the report's lock) as long.
    WaitForInputIdle(process.Get(), 10000);
    Sleep(2000);
    if (const HWND window = MainWindowOf(started.dwProcessId))
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return true;
}

bool MailBugReport(const std::string& to, const std::string& subject, const std::string& body,
                   const std::string& attachment) {
    bool showComposeWindow = true;
    try {
        // Reading the current options may throw when none are active; showComposeWindow then stays
        // true.
        showComposeWindow = CurrentVantorLogOptions().SendFlags() & sfShowSendProgress;
    } catch (...) {
        // Not active: the options' default shows it.
    }
    // The single attachment is named after its file. If that file does not exist, TMapiFiles
    // leaves it out and MAPI still sends the body.
    if (SendThroughMapi(to, subject, body, {{attachment, FileNameOfPath(attachment)}},
                        showComposeWindow))
        return true;
    // A link carries no file: the error block travels as its text.
    return SendThroughMailto(to, subject, body, FileText(attachment));
}
