#include "report/intercept/WebOutput.h"

#include "framework/Runtime.h"
#include "framework/WinHandles.h"
#include "report/config/VantorLogOptions.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/ErrorPage.h"
#include "report/content/MemoryAccess.h"
#include "report/content/PeImage.h"
#include "report/intercept/HookEngine.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/LibraryState.h"
#include "report/intercept/WorkingFilesWin.h"

#include <windows.h>

#include <httpext.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

using TWriteFile = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using TWriteClient = BOOL(WINAPI*)(HCONN, LPVOID, LPDWORD, DWORD);
using TOpenRequest = TVantorLogState::TOpenRequest;

constexpr DWORD kMaxRequestFile = 102400;
constexpr size_t kMaxPage = 4 << 20; // the first 4 MB of a page are kept
// Requests that returned pending whose session may still be open: the server
// does not say when it ends, so the oldest are forgotten beyond this many (their
// writes still reach the server, but no page).
constexpr size_t kMaxPendingRequests = 4096;
constexpr size_t kPendingPagesKept = 16;
constexpr size_t kFileSizeUnknown = SIZE_MAX;

bool ConsoleProgram() {
    TPeImage image;
    return OpenLoadedHeaders(GetModuleHandleA(nullptr), image) &&
           image.Headers().Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

bool ExportsExtensionProc() {
    TPeImage image;
    return OpenLoadedHeaders(LibraryModule(), image) &&
           (image.Headers().Characteristics & IMAGE_FILE_DLL) != 0 &&
           GetProcAddress(LibraryModule(), "HttpExtensionProc") != nullptr;
}

bool EnvironmentHas(const char* name) {
    char value[2];
    SetLastError(ERROR_SUCCESS);
    return GetEnvironmentVariableA(name, value, sizeof value) > 0 ||
           GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

std::string ProfileString(const std::string& file, const char* section, const char* key) {
    char value[MAX_PATH + 1] = {};
    GetPrivateProfileStringA(section, key, "", value, sizeof value, file.c_str());
    return value;
}

// A Windows-CGI program: its first argument is the request file, whose
// output file (the third argument, or the one the file names) exists.
bool FindWinCgiOutput(std::string& output) {
    if (__argc < 2 || !__argv[1])
        return false;
    const std::string name = __argv[1];
    if (name.empty() || name.find_first_of("*?") != std::string::npos)
        return false;
    char full[MAX_PATH + 1] = {};
    const DWORD length = GetFullPathNameA(name.c_str(), sizeof full, full, nullptr);
    if (length == 0 || length > MAX_PATH)
        return false;
    {
        TFileHandle file(CreateFileA(full, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > kMaxRequestFile)
            return false;
    }
    if (ProfileString(full, "CGI", "Request Method").empty())
        return false;
    output = __argc > 3 && __argv[3] ? __argv[3] : "";
    if (output.empty())
        output = ProfileString(full, "System", "Output File");
    const DWORD attributes =
        output.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(output.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TWebKind DetectWebKind(std::string& winCgiOutput) {
    if (ExportsExtensionProc())
        return TWebKind::Isapi;
    if (ConsoleProgram())
        return EnvironmentHas("REQUEST_METHOD") ? TWebKind::Cgi : TWebKind::None;
    if (FindWinCgiOutput(winCgiOutput))
        return TWebKind::WinCgi;
    return TWebKind::None; // no web framework on this platform
}

void AppendToPage(std::string& page, const void* data, size_t size) {
    const size_t room = kMaxPage - std::min(kMaxPage, page.size());
    page.append(static_cast<const char*>(data), std::min(size, room));
}

// A write of an ISAPI request goes to its own page, which becomes the last
// page: requests served at once each keep theirs whole. Under WebLock.
void AddToRequestPage(TVantorLogState& state, const TOpenRequest& request, const void* data,
                      size_t size) {
    if (!request.Page)
        return;
    AppendToPage(*request.Page, data, size);
    state.LastHtmlPage = request.Page;
}

// All the writes of a CGI process are its one page; the first starts it
// anew over what a report may have read from the file. Under WebLock.
void AddToCgiPage(TVantorLogState& state, const void* data, size_t size) {
    if (!state.CgiPageWritten || !state.LastHtmlPage) {
        state.LastHtmlPage = std::make_shared<std::string>();
        state.CgiPageWritten = true;
        state.LastPageFileSize = kFileSizeUnknown;
    }
    AppendToPage(*state.LastHtmlPage, data, size);
}

// Brings the CGI page's copy in the temporary folder up to date: what was
// added is appended while the file is as this process left it; otherwise
// (the first write, or another request's process wrote its page meanwhile)
// the page is written anew. Under WebLock, so that the copy follows the page.
void UpdatePageCopy(TVantorLogState& state) {
    auto own = state.OwnModuleOptions.load();
    TWorkingFilesContext context;
    context.TempFolder = TemporaryFolder();
    context.Options = own ? own() : nullptr;
    const std::string name = context.TempFolder.empty()
                                 ? std::string()
                                 : WorkingFileName(TWorkingFile::LastHtmlPage, context);
    if (!state.LastHtmlPage)
        return;
    const std::string& page = *state.LastHtmlPage;
    if (name.empty() || state.LastPageFileSize == page.size())
        return; // not kept, or nothing new (a full page)
    size_t from = state.LastPageFileSize;
    state.LastPageFileSize = kFileSizeUnknown;
    TFileHandle file(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !GetFileSizeEx(file.Get(), &size))
        return;
    if (from > page.size() || static_cast<uint64_t>(size.QuadPart) != from)
        from = 0;
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(from);
    const DWORD rest = static_cast<DWORD>(page.size() - from);
    DWORD written = 0;
    if (SetFilePointerEx(file.Get(), position, nullptr, FILE_BEGIN) &&
        (rest == 0 ||
         (WriteFile(file.Get(), page.data() + from, rest, &written, nullptr) && written == rest)) &&
        SetEndOfFile(file.Get()))
        state.LastPageFileSize = page.size();
}

TWriteFile SystemWriteFile() {
    std::atomic<void*>& kept = VantorLogState().SystemWriteFile;
    void* routine = kept;
    if (!routine) {
        if (HMODULE kernel = GetModuleHandleA("kernel32.dll"))
            routine = reinterpret_cast<void*>(GetProcAddress(kernel, "WriteFile"));
        kept = routine;
    }
    return reinterpret_cast<TWriteFile>(routine);
}

// All the writes of a CGI program to its standard output are its page (the
// process serves one request), kept also in a file for the report of a later
// request; the library's own error page is not.
BOOL WINAPI HookedWriteFile(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                            LPOVERLAPPED overlapped) {
    TVantorLogState& state = VantorLogState();
    if (state.WebKind == static_cast<uint8_t>(TWebKind::Cgi) && state.Dispatcher.load() &&
        !ThisThreadState().WritingPage && buffer && file == GetStdHandle(STD_OUTPUT_HANDLE)) {
        const DWORD lastError = GetLastError();
        try {
            TLockGuard lock(state.WebLock);
            AddToCgiPage(state, buffer, size);
            UpdatePageCopy(state);
        } catch (...) {
            // The program's write goes on whatever happened to the copy.
        }
        SetLastError(lastError);
    }
    TWriteFile system = SystemWriteFile();
    if (!system) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return system(file, buffer, size, written, overlapped);
}

// The library writes the page: the application's page stays what it was.
class TWritingPage {
public:
    TWritingPage() : thread_(ThisThreadState()), was_(thread_.WritingPage) {
        thread_.WritingPage = true;
    }
    ~TWritingPage() { thread_.WritingPage = was_; }
    TWritingPage(const TWritingPage&) = delete;
    TWritingPage& operator=(const TWritingPage&) = delete;

private:
    TVantorThreadState& thread_;
    bool was_;
};

// The request a connection belongs to: one inside the entry point, else one
// that returned pending; the newest first. Under WebLock.
const TOpenRequest* FindRequest(const TVantorLogState& state, void* connection) {
    for (const auto* list : {&state.OpenRequests, &state.PendingRequests})
        for (auto request = list->rbegin(); request != list->rend(); ++request)
            if (request->Connection == connection)
                return &*request;
    return nullptr;
}

BOOL WINAPI HookedWriteClientProc(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD reserved) {
    TVantorLogState& state = VantorLogState();
    TWriteClient original = nullptr;
    {
        TLockGuard lock(state.WebLock);
        if (const TOpenRequest* request = FindRequest(state, connection)) {
            original = reinterpret_cast<TWriteClient>(request->WriteClient);
            if (original && !ThisThreadState().WritingPage && buffer && bytes) {
                try {
                    AddToRequestPage(state, *request, buffer, *bytes);
                } catch (...) {
                }
            }
        }
    }
    // A request forgotten beyond the bound, or not listed at all: the server
    // judges the write, as it would have without the library.
    if (!original)
        original = reinterpret_cast<TWriteClient>(state.ServerWriteClient.load());
    if (!original) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return original(connection, buffer, bytes, reserved);
}

// One request inside the extension's entry point: its block is this
// thread's, and its write-client routine the library's, until it returns.
// What the scope needs of the block is taken at its start: a request that
// returns pending leaves its block to the server, which may have ended the
// session and freed it already (even from another thread, before the entry
// returned). Its block keeps the library's routine, so its later writes, from
// any thread, find the request among the pending ones.
class TRequestScope {
public:
    explicit TRequestScope(EXTENSION_CONTROL_BLOCK* block)
        : thread_(ThisThreadState()), block_(block), previousBlock_(thread_.RequestBlock),
          previousWriteClient_(thread_.RequestWriteClient) {
        if (!block_)
            return;
        const TWriteClient routine = block_->WriteClient;
        const bool hooked = routine == &HookedWriteClientProc;
        request_.Connection = block_->ConnID;
        TVantorLogState& state = VantorLogState();
        try {
            TLockGuard lock(state.WebLock);
            if (hooked) {
                // The same request again: nested, or handed on after it returned pending.
                if (const TOpenRequest* open = FindRequest(state, request_.Connection))
                    request_ = *open;
            } else {
                request_.WriteClient = reinterpret_cast<void*>(routine);
                if (routine)
                    state.ServerWriteClient = request_.WriteClient;
                if (++state.RequestCounter == 0)
                    ++state.RequestCounter;
                request_.Number = state.RequestCounter;
                request_.Page = std::make_shared<std::string>();
                // The server gave the connection to a new request: an older
                // one that returned pending has ended.
                std::erase_if(state.PendingRequests, [&](const TOpenRequest& pending) {
                    return pending.Connection == request_.Connection;
                });
            }
            state.OpenRequests.push_back(request_);
        } catch (...) {
            block_ = nullptr; // served without the library's routine
            return;
        }
        if (!hooked)
            block_->WriteClient = &HookedWriteClientProc;
        thread_.RequestBlock = block_;
        thread_.RequestWriteClient = request_.WriteClient;
    }
    // What the entry point returned.
    void Returned(DWORD result) { pending_ = result == HSE_STATUS_PENDING; }
    ~TRequestScope() {
        if (!block_)
            return;
        TVantorLogState& state = VantorLogState();
        {
            TLockGuard lock(state.WebLock);
            auto& open = state.OpenRequests;
            auto found = std::find_if(open.rbegin(), open.rend(), [this](const TOpenRequest& r) {
                return r.Connection == request_.Connection && r.Number == request_.Number;
            });
            if (found != open.rend())
                open.erase(std::next(found).base());
            if (pending_) {
                auto& pending = state.PendingRequests;
                std::erase_if(pending, [this](const TOpenRequest& r) {
                    return r.Connection == request_.Connection;
                });
                try {
                    pending.push_back(request_);
                } catch (...) {
                    // Its later writes go to the server's routine, outside any page.
                }
                if (pending.size() > kMaxPendingRequests)
                    pending.erase(pending.begin());
                // Only the newest pending requests keep collecting their
                // pages: a server with thousands open would otherwise hold
                // thousands of pages. Older ones still write, unrecorded.
                for (size_t i = 0; i + kPendingPagesKept < pending.size(); ++i)
                    if (pending[i].Page != state.LastHtmlPage)
                        pending[i].Page.reset();
            }
        }
        if (!pending_ && !previousBlock_ && request_.WriteClient &&
            block_->WriteClient == &HookedWriteClientProc)
            block_->WriteClient = reinterpret_cast<TWriteClient>(request_.WriteClient);
        thread_.RequestBlock = previousBlock_;
        thread_.RequestWriteClient = previousWriteClient_;
    }
    TRequestScope(const TRequestScope&) = delete;
    TRequestScope& operator=(const TRequestScope&) = delete;

private:
    TVantorThreadState& thread_;
    EXTENSION_CONTROL_BLOCK* block_;
    void* previousBlock_;
    void* previousWriteClient_;
    TOpenRequest request_;
    bool pending_ = false;
};

// Stands in for the extension's entry point; a handler of last resort for the
// request: nothing the application raises reaches the server.
__attribute__((noinline, noclone)) DWORD WINAPI
HookedHttpExtensionProc(EXTENSION_CONTROL_BLOCK* block) {
    auto entry =
        reinterpret_cast<PFN_HTTPEXTENSIONPROC>(VantorLogState().HttpExtensionTrampoline.load());
    if (!entry)
        return HSE_STATUS_ERROR;
    TRequestScope request(block);
    DWORD result = HSE_STATUS_ERROR;
    try {
        result = entry(block);
    } catch (...) {
        bool goOn = true;
        try {
            const TExceptionObject object = CurrentExceptionObject();
            goOn = CallExceptionManager(object, nullptr, THandlerKind::hkWeb, LibraryModule());
        } catch (...) {
        }
        // Answered with the error page, or left to the server.
        result = goOn ? HSE_STATUS_ERROR : HSE_STATUS_SUCCESS;
    }
    request.Returned(result);
    return result;
}

bool WriteWhole(HANDLE file, const std::string& text) {
    DWORD written = 0;
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool WriteIsapi(const std::string& header, const std::string& page, const TWebRequest& request) {
    auto* block = static_cast<EXTENSION_CONTROL_BLOCK*>(request.Block);
    auto writeClient = reinterpret_cast<TWriteClient>(request.WriteClient);
    if (!block || !writeClient) {
        Warning(TVantorLogErrorCode::eeShowError, "ISAPI: ServerECB = nil");
        return false;
    }
    TWritingPage writing;
    block->dwHttpStatusCode = 200;
    std::string status = kErrorStatusText;
    DWORD statusSize = static_cast<DWORD>(status.size());
    std::string headers = header;
    DWORD pageSize = static_cast<DWORD>(page.size());
    std::string body = page;
    if (!block->ServerSupportFunction(block->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status.data(),
                                      &statusSize, reinterpret_cast<LPDWORD>(headers.data())) ||
        !writeClient(block->ConnID, body.data(), &pageSize, 0) || pageSize != page.size()) {
        Warning(TVantorLogErrorCode::eeShowError, "ISAPI: Cannot write the error page.");
        return false;
    }
    return true;
}

bool WriteCgi(const std::string& header, const std::string& page) {
    TWritingPage writing;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!WriteWhole(output, header) || !WriteWhole(output, page)) {
        Warning(TVantorLogErrorCode::eeShowError, "CGI: Cannot write in the output file.");
        return false;
    }
    return true;
}

bool WriteWinCgi(const std::string& header, const std::string& page) {
    TVantorLogState& state = VantorLogState();
    std::string name;
    {
        TLockGuard lock(state.WebLock);
        name = state.WinCgiOutputFile;
    }
    TWritingPage writing;
    TFileHandle file(CreateFileA(name.c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // An older, longer answer must not survive behind the page.
    if (!file || !WriteWhole(file.Get(), header) || !WriteWhole(file.Get(), page) ||
        !SetEndOfFile(file.Get())) {
        Warning(TVantorLogErrorCode::eeShowError,
                "[WinCGI] Cannot write the output file \"" + name + "\".");
        return false;
    }
    return true;
}

uint32_t NewPageId() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    uint64_t x = static_cast<uint64_t>(counter.QuadPart) ^
                 (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                 (static_cast<uint64_t>(++VantorLogState().PageCounter) << 20) ^
                 GetCurrentThreadId();
    // splitmix64's finaliser: neighbouring inputs give unrelated IDs.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>(x ^ (x >> 31));
}

} // namespace

void StartWebOutput() {
    TVantorLogState& state = VantorLogState();
    RegisterGuardRoutine(reinterpret_cast<const void*>(&HookedHttpExtensionProc), TGuardKind::Web);
    std::string output;
    const TWebKind kind = DetectWebKind(output);
    {
        TLockGuard lock(state.WebLock);
        state.WinCgiOutputFile = output;
        state.LastHtmlPage.reset();
        state.CgiPageWritten = false;
        state.LastPageFileSize = kFileSizeUnknown;
        state.OpenRequests.clear();
        state.PendingRequests.clear();
    }
    state.WebKind = static_cast<uint8_t>(kind);
    ThisThreadState().RequestBlock = nullptr;
    ThisThreadState().RequestWriteClient = nullptr;
    if (kind == TWebKind::Isapi) {
        void* entry = reinterpret_cast<void*>(GetProcAddress(LibraryModule(), "HttpExtensionProc"));
        try {
            state.HttpExtensionTrampoline = HookProcedure(
                entry, reinterpret_cast<void*>(&HookedHttpExtensionProc), "HttpExtensionProc");
        } catch (const EHookError&) {
            WarningFromException(TVantorLogErrorCode::eeShowError, "ISAPI");
        }
    }
    // The program's own writes and those of the C runtime's stdio.
    PatchKernelImport(LibraryModule(), "WriteFile", reinterpret_cast<void*>(&HookedWriteFile),
                      state.SystemWriteFile);
    if (kind == TWebKind::Cgi)
        if (HMODULE runtime = GetModuleHandleA("msvcrt.dll"))
            PatchKernelImport(runtime, "WriteFile", reinterpret_cast<void*>(&HookedWriteFile),
                              state.SystemWriteFile);
}

void StopWebOutput() {
    // The patches go with the hooking engine's own shut-down; the entry point
    // passes straight through once the dispatcher is gone.
    VantorLogState().WebKind = static_cast<uint8_t>(TWebKind::None);
}

TWebKind WebKind() {
    return static_cast<TWebKind>(VantorLogState().WebKind.load());
}

bool IsWebApplication() {
    return WebKind() != TWebKind::None;
}

TWebRequest ThisThreadsWebRequest() {
    const TVantorThreadState& thread = ThisThreadState();
    return {thread.RequestBlock, thread.RequestWriteClient};
}

bool WriteHttpResponse(const std::string& page, const TWebRequest& request) {
    try {
        switch (WebKind()) {
        case TWebKind::Isapi:
            return WriteIsapi(HttpResponseHeader(page.size(), false), page, request);
        case TWebKind::Cgi:
            return WriteCgi(HttpResponseHeader(page.size(), true), page);
        case TWebKind::WinCgi:
            return WriteWinCgi(HttpResponseHeader(page.size(), true), page);
        default:
            return false;
        }
    } catch (...) {
        WarningFromException(TVantorLogErrorCode::eeShowError, "Web");
        return false;
    }
}

bool ShowWebError(const std::string& text, const TVantorModuleOptions& options,
                  const TWebRequest& request) {
    if (!IsWebApplication())
        return false;
    try {
        std::string comment = PageIdComment(NewPageId());
        const std::string page =
            BuildErrorPage(text, true, options.HtmlTemplate(), options.Text(2), comment);
        {
            TVantorLogState& state = VantorLogState();
            TLockGuard lock(state.WebLock);
            state.LastPageIdComment.swap(comment);
        }
        return WriteHttpResponse(page, request);
    } catch (...) {
        WarningFromException(TVantorLogErrorCode::eeShowError, "Web");
        return false;
    }
}

std::string LastHtmlPageForReport(const TVantorModuleOptions& options) {
    TVantorLogState& state = VantorLogState();
    bool ownPage = false;
    {
        TLockGuard lock(state.WebLock);
        ownPage = state.CgiPageWritten;
    }
    // A CGI request that wrote no page of its own reports the one an earlier
    // request's process left in the file.
    if (WebKind() == TWebKind::Cgi && !ownPage) {
        TWorkingFilesContext context;
        context.TempFolder = TemporaryFolder();
        context.Options = &options;
        const std::string file = context.TempFolder.empty()
                                     ? std::string()
                                     : WorkingFileName(TWorkingFile::LastHtmlPage, context);
        std::string page;
        TFileHandle handle(file.empty()
                               ? INVALID_HANDLE_VALUE
                               : CreateFileA(file.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER size{};
        if (handle && GetFileSizeEx(handle.Get(), &size) && size.QuadPart < (64 << 20)) {
            page.resize(static_cast<size_t>(size.QuadPart));
            DWORD read = 0;
            if (!page.empty() && (!ReadFile(handle.Get(), page.data(),
                                            static_cast<DWORD>(page.size()), &read, nullptr) ||
                                  read != page.size()))
                page.clear();
            TLockGuard lock(state.WebLock);
            if (!state.CgiPageWritten) // unless this process wrote meanwhile
                state.LastHtmlPage = std::make_shared<std::string>(std::move(page));
        }
    }
    TLockGuard lock(state.WebLock);
    return state.LastHtmlPage ? *state.LastHtmlPage : std::string();
}
