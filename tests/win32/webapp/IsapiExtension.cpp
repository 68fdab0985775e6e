// An ISAPI extension that links the reporting library, for the test host.
// The query string says what a request does: "ok" answers with the
// extension's own page, "halves" with a page in two writes, "large" with
// 5 MB in pieces, "fail:<tag>" raises, "pair:<tag>" raises once two such
// requests are inside at the same time. "pending" writes its page, ends the
// session and returns pending; "async" returns pending and finishes its page
// from another thread once the host calls ReleaseLaterWrites; "hold" returns
// pending and leaves its writes to WriteHeld; "interleaved" writes its page
// in two parts, between which the host serves other requests (WaitFirstPart,
// LetSecondPartGo); "done" writes its page, ends the session and returns
// pending.
#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/intercept/ExceptionLog.h"

#include <windows.h>

#include <httpext.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> pairsInside{0};
std::atomic<int> lastShown{-1};
std::unique_ptr<TVantorLogEvents> events;
std::mutex reportedLock;
std::string reportedPage = "(none)"; // the last page the last report carried
std::string handedOut;
HANDLE laterWrites = nullptr; // set: the async requests finish
std::thread laterWriter;
struct THeld {
    HCONN Connection;
    decltype(EXTENSION_CONTROL_BLOCK::WriteClient) Write;
};
std::vector<THeld> held; // the "hold" requests, in order
// Auto-reset: one "interleaved" request after another.
HANDLE firstPartWritten = nullptr, secondPartGo = nullptr;

[[gnu::noinline]] void FailTheRequest(const std::string& tag) {
    throw EConvertError("request " + tag + " failed");
}

std::string ReadWhole(const std::string& name) {
    std::string text;
    if (FILE* f = std::fopen(name.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

bool Write(EXTENSION_CONTROL_BLOCK* block, const std::string& text) {
    std::string data = text;
    DWORD size = static_cast<DWORD>(data.size());
    return block->WriteClient(block->ConnID, data.data(), &size, 0) && size == data.size();
}

// What a server hands the extension for a request it keeps open: the
// routines and the connection, copied, since the block goes with the session.
void FinishLater(EXTENSION_CONTROL_BLOCK* block) {
    const HCONN connection = block->ConnID;
    const auto write = block->WriteClient;
    const auto support = block->ServerSupportFunction;
    if (laterWriter.joinable())
        laterWriter.join();
    laterWriter = std::thread([=] {
        WaitForSingleObject(laterWrites, 10000);
        std::string rest = "finished in another thread</html>";
        DWORD size = static_cast<DWORD>(rest.size());
        write(connection, rest.data(), &size, 0);
        DWORD status = HSE_STATUS_SUCCESS;
        support(connection, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
    });
}

} // namespace

extern "C" {

__declspec(dllexport) BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = HSE_VERSION;
    lstrcpynA(version->lpszExtensionDesc, "VantorLog test extension", HSE_MAX_EXT_DLL_NAME_LEN);
    static bool started = false;
    if (!started) {
        started = true;
        laterWrites = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        firstPartWritten = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        secondPartGo = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (const TUnitEntry& unit : VantorLogUnits())
            if (unit.Initialization)
                unit.Initialization();
        events = std::make_unique<TVantorLogEvents>();
        events->OnExceptionAction = [](TVantorExceptionRecord&, int action, bool& execute) {
            if (action == atShownError)
                lastShown = execute ? 1 : 0;
            if (action == atSendingEmail)
                execute = false; // the last page was read: nothing is sent
        };
        events->OnAttachedFilesRequest = [](TVantorExceptionRecord&, TStringList& files) {
            std::string page = "(none)";
            for (int i = 0; i < files.Count(); ++i)
                if (files[i].size() >= 17 &&
                    files[i].compare(files[i].size() - 17, 17, "LastHTMLPage.html") == 0)
                    page = ReadWhole(files[i]);
            std::lock_guard<std::mutex> lock(reportedLock);
            reportedPage = page;
        };
    }
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI TerminateExtension(DWORD) {
    SetEvent(laterWrites);
    if (laterWriter.joinable())
        laterWriter.join();
    events.reset();
    const std::vector<TUnitEntry> units = VantorLogUnits();
    for (size_t i = units.size(); i-- > 0;)
        if (units[i].Finalization)
            units[i].Finalization();
    return TRUE;
}

__declspec(dllexport) DWORD WINAPI HttpExtensionProc(EXTENSION_CONTROL_BLOCK* block) {
    const std::string query = block->lpszQueryString ? block->lpszQueryString : "";
    if (query == "ok") {
        Write(block, "<html>the extension's own page</html>");
        return HSE_STATUS_SUCCESS;
    }
    if (query == "interleaved") {
        Write(block, "<html>the first part, ");
        SetEvent(firstPartWritten);
        WaitForSingleObject(secondPartGo, 10000);
        Write(block, "the second part</html>");
        return HSE_STATUS_SUCCESS;
    }
    if (query == "done") {
        Write(block, "<html>done</html>");
        DWORD status = HSE_STATUS_SUCCESS;
        block->ServerSupportFunction(block->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr,
                                     nullptr);
        return HSE_STATUS_PENDING;
    }
    if (query == "halves") {
        Write(block, "<html>the extension's own page");
        Write(block, ", written in two halves</html>");
        return HSE_STATUS_SUCCESS;
    }
    if (query == "large") {
        // 5 MB in pieces of 64 KB, each piece its own letters.
        for (int piece = 0; piece < 80; ++piece)
            Write(block,
                  std::to_string(piece) + std::string(65536 - 4, char('a' + piece % 26)) + "\r\n");
        return HSE_STATUS_SUCCESS;
    }
    if (query == "pending") {
        // The session ends (the server may free the block at once) before
        // the entry returns.
        HCONN connection = block->ConnID;
        auto support = block->ServerSupportFunction;
        Write(block, "<html>answered before the session ended</html>");
        DWORD status = HSE_STATUS_SUCCESS;
        support(connection, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
        return HSE_STATUS_PENDING;
    }
    if (query == "hold") {
        held.push_back({block->ConnID, block->WriteClient});
        return HSE_STATUS_PENDING;
    }
    if (query == "async") {
        Write(block, "<html>begun in the entry, ");
        FinishLater(block);
        return HSE_STATUS_PENDING;
    }
    if (query.rfind("pair:", 0) == 0) {
        ++pairsInside;
        for (int waited = 0; pairsInside < 2 && waited < 5000; waited += 5)
            Sleep(5);
        FailTheRequest(query.substr(5));
    }
    FailTheRequest(query.substr(query.find(':') + 1));
    return HSE_STATUS_SUCCESS;
}

// An exception reported outside any request, in the calling thread.
__declspec(dllexport) void ReportOutsideRequest() {
    try {
        FailTheRequest("outside");
    } catch (...) {
        const TExceptionObject object = CurrentExceptionObject();
        ExceptionManager(&object, nullptr, THandlerKind::hkGeneric, LibraryModule());
    }
}

// Whether the last error page was written: 1, 0, or -1 before any.
__declspec(dllexport) int LastErrorPageShown() {
    return lastShown.exchange(-1);
}

// The last page the last report carried, "(none)" when none did since the
// last call.
__declspec(dllexport) const char* LastReportedPage() {
    std::lock_guard<std::mutex> lock(reportedLock);
    handedOut.swap(reportedPage);
    reportedPage = "(none)";
    return handedOut.c_str();
}

// Writes through the routine the index-th "hold" request was given.
__declspec(dllexport) BOOL WriteHeld(size_t index, const char* text) {
    std::string data = text;
    DWORD size = static_cast<DWORD>(data.size());
    return index < held.size() && held[index].Write(held[index].Connection, data.data(), &size, 0);
}

// An "interleaved" request has written its first part; it goes on to the second.
__declspec(dllexport) void WaitFirstPart() {
    WaitForSingleObject(firstPartWritten, 10000);
}
__declspec(dllexport) void LetSecondPartGo() {
    SetEvent(secondPartGo);
}

// The async requests write the rest of their page and end their session.
__declspec(dllexport) void ReleaseLaterWrites() {
    SetEvent(laterWrites);
}
}
