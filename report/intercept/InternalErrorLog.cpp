/*
 * Records and reports faults inside the library itself: a section that fails is logged to the
 * debugger output and, when design-time mode or an attached debugger allows it, a report block is
 * written to a log file next to the executable and the user may mail it through a mailer set from
 * outside. Warnings keep the last code and message in shared state, guarded by MessagesLock, for
 * later queries. The address provider, mailer, error procedure and dialog flag are injected by
 * setters and read at the time of use, so each is optional until set.
 */
#include "report/intercept/InternalErrorLog.h"

#include "report/content/MemoryAccess.h"
#include "report/intercept/ReportTextConversions.h"
#include "report/intercept/ReportTextWin.h"
#include "framework/SysUtils.h"

#include <windows.h>

#include <cstdio>
#include <fstream>

const char kVantorLogSupportAddress[] = "bugs@vantorlog.example.org";
const char kVantorLogRadText[] = "MinGW-w64 GCC " __VERSION__ " i686";

namespace {

// Boxes are shown without an owner window, so these flags keep them above the other windows of the
// task.
constexpr UINT kBoxFlags = MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION;

// Zero when no provider has been set.
uintptr_t CurrentAddress() {
    auto provider = VantorLogState().ExceptionAddressProvider.load();
    return provider ? provider() : 0;
}

// Copied out while the lock is held, so a concurrent setter cannot tear the string being read.
std::string LastReportedClass() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.MessagesLock);
    return state.LastReportedClass;
}

// The class of the exception being handled, empty when it is not an exception.
std::string CurrentExceptionClass() {
    if (!std::current_exception())
        return ""; // nothing to rethrow: a rethrow would end the process
    try {
        throw;
    } catch (const std::exception& e) {
        return ExceptionClassName(e);
    } catch (...) {
        return "";
    }
}

// Formats the 32 bytes at address as "$XX " each, 128 characters in all; empty when any of them
// cannot be read, including address 0.
std::string Dump(uintptr_t address) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(address);
    if (!IsReadable(bytes, 32))
        return "";
    std::string dump;
    for (int i = 0; i < 32; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "$%02X ", bytes[i]);
        dump += b;
    }
    return dump;
}

} // namespace

bool IsDebuggerAttached() {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel)
        return false;
    using TIsDebuggerPresent = BOOL(WINAPI*)();
    auto present = reinterpret_cast<TIsDebuggerPresent>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsDebuggerPresent")));
    if (present)
        return present() != FALSE;
    // Without it, a debugger shows in GetProcAddress reporting itself below kernel32.
    auto self = reinterpret_cast<uintptr_t>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetProcAddress")));
    return self < reinterpret_cast<uintptr_t>(kernel);
}

void SetExceptionAddressProvider(uintptr_t (*provider)()) {
    VantorLogState().ExceptionAddressProvider = provider;
}
void SetLastReportedExceptionClass(const std::string& className) {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.MessagesLock);
    state.LastReportedClass = className;
}
void SetBugReportMailer(TBugReportMailer mailer) {
    VantorLogState().BugReportMailer = mailer;
}
void SetInternalErrorProc(TInternalErrorProc proc) {
    VantorLogState().InternalErrorProc = proc;
}
// The error procedure is read at each call, so setting a new one affects only later sections.
void RunLibrarySection(void (*step)(), const std::string& section) {
    RunSection(step, section, VantorLogState().InternalErrorProc.load());
}

// Swaps the executable's extension for ".log": "C:\app\prog.exe" gives "C:\app\prog.log". A dot
// before the last slash is no extension, so "C:\a.b\prog" gives "C:\a.b\prog.log".
std::string InternalErrorFileName() {
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string name = path;
    size_t dot = name.rfind('.');
    size_t slash = name.find_last_of("\\/");
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        name.resize(dot);
    return name + ".log";
}

// Outside design-time mode and without a debugger, a failure stays silent, and an abort is never
// reported.
void InternalError(const std::string& section) {
    if (CurrentExceptionIsAbort() || !(DesignTimeMode() || IsDebuggerAttached()))
        return;
    const uintptr_t address = CurrentAddress();
    std::string message;
    CurrentExceptionMessage(message);
    const std::string className = CurrentExceptionClass();

    std::string line = "[ERROR] - Section: " + section + " - Address: " + Hex8(address) +
                       " - Message: \"" + message + "\"";
    OutputDebugStringA(line.c_str());

    std::string block =
        std::string("Version   : ") + kVantorLogVersion + "\r\nDate      : " + NowDateText() +
        "\r\nOS        : " + OperatingSystemName() + "\r\nRAD       : " + kVantorLogRadText +
        "\r\nDump      : " + Dump(address) + "\r\nSection   : " + section +
        "\r\nLastExcept: " + LastReportedClass() + "\r\nAddress   : $" + Hex8(address) +
        "\r\nException : " + className + "\r\nMessage   : " + message;
    const std::string fileName = InternalErrorFileName();
    {
        std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
        out << block;
    }

    std::string question =
        "Error: '" + message +
        "'\r\n\r\nThis is an internal VantorLog bug.\r\nDo you want to send the bug "
        "information to VantorLog author?";
    if (MessageBoxA(nullptr, question.c_str(), "Probably internal bug",
                    MB_ICONERROR | MB_YESNO | kBoxFlags) != IDYES)
        return;
    const std::string subject = std::string("VantorLog ") + kVantorLogVersion + " critical bug.";
    auto mailer = VantorLogState().BugReportMailer.load();
    // When no mailer is set or it returns false, the user is told to send the file by hand.
    if (mailer && mailer(kVantorLogSupportAddress, subject, subject, fileName))
        return;
    std::string manual = "Cannot connect with your email client.\r\nSend manually the \"" +
                         fileName + "\" file to the " + kVantorLogSupportAddress +
                         " email address, after click on OK button to close this box.";
    MessageBoxA(nullptr, manual.c_str(), "Information", MB_ICONEXCLAMATION | MB_OK | kBoxFlags);
}

// Code and message are stored together under the lock, so a reader never sees one warning's code
// with another's message.
void Warning(TVantorLogErrorCode code, const std::string& message) {
    TVantorLogState& state = VantorLogState();
    {
        TLockGuard held(state.MessagesLock);
        state.LastWarningCode = code;
        state.LastWarningMessage = message;
    }
    std::string line = std::string("[WARNING] - Code: ") + ErrorCodeName(code) +
                       " - Address: " + Hex8(CurrentAddress()) + " - Message: \"" + message + "\"";
    OutputDebugStringA(line.c_str());
    const auto value = static_cast<int>(code);
    // Only codes whose value lies in 5 through 8 get a box, and only while the send dialog is
    // open; code 6 with the dialog closed only reaches the debugger output.
    if (state.SendDialogOpen && value >= 5 && value <= 8)
        MessageBoxA(nullptr, message.c_str(), "Error.", MB_ICONERROR | MB_OK | kBoxFlags);
}

// Prefixes the exception's message with the section in brackets; when there is no message, a
// general text naming the section is used instead.
void WarningFromException(TVantorLogErrorCode code, const std::string& section) {
    std::string message;
    if (CurrentExceptionMessage(message))
        Warning(code, "[" + section + "] " + message);
    else
        Warning(code, "General '" + section + "' error.");
}

void ClearWarning() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.MessagesLock);
    state.LastWarningCode = TVantorLogErrorCode::eeNone;
    state.LastWarningMessage.clear();
}

TVantorLogErrorCode LastWarningCode() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.MessagesLock);
    return state.LastWarningCode;
}
std::string LastWarningMessage() {
    TVantorLogState& state = VantorLogState();
    TLockGuard held(state.MessagesLock);
    return state.LastWarningMessage;
}
void SetSendDialogOpen(bool open) {
    VantorLogState().SendDialogOpen = open;
}
