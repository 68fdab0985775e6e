// An ISAPI extension that links the reporting library, for the test host.
// The query string says what a request does: "ok" answers with the
// extension's own page, "fail:<tag>" raises, "pair:<tag>" raises once two
// such requests are inside at the same time.
#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/intercept/ExceptionLog.h"

#include <windows.h>

#include <httpext.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

std::atomic<int> pairsInside{0};
std::atomic<int> lastShown{-1};
std::unique_ptr<TVantorLogEvents> events;

[[gnu::noinline]] void FailTheRequest(const std::string& tag) {
    throw EConvertError("request " + tag + " failed");
}

} // namespace

extern "C" {

__declspec(dllexport) BOOL WINAPI GetExtensionVersion(HSE_VERSION_INFO* version) {
    version->dwExtensionVersion = HSE_VERSION;
    lstrcpynA(version->lpszExtensionDesc, "VantorLog test extension", HSE_MAX_EXT_DLL_NAME_LEN);
    static bool started = false;
    if (!started) {
        started = true;
        for (const TUnitEntry& unit : VantorLogUnits())
            if (unit.Initialization)
                unit.Initialization();
        events = std::make_unique<TVantorLogEvents>();
        events->OnExceptionAction = [](TVantorExceptionRecord&, int action, bool& execute) {
            if (action == atShownError)
                lastShown = execute ? 1 : 0;
        };
    }
    return TRUE;
}

__declspec(dllexport) BOOL WINAPI TerminateExtension(DWORD) {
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
        std::string page = "<html>the extension's own page</html>";
        DWORD size = static_cast<DWORD>(page.size());
        block->WriteClient(block->ConnID, page.data(), &size, 0);
        return HSE_STATUS_SUCCESS;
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
}
