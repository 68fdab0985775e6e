// A windowed program that links the reporting library, fails once and has its
// report sent, for the send tests. argv: <settings file> <output file>.
// The settings file holds "Key=value" lines that set the options before the
// failure: MailServer, MailPort, MailRecipients, SendFlags, BehaviourFlags,
// LogFolder, ExtraFiles, LogFlags, MailMethod, WebMethod, WebAddress. What the program has to say
// goes to the output file, one line each: the box that told the outcome, whether its window
// answered while the report was sent, the clipboard afterwards.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "framework/WinHandles.h"
#include "report/content/ModuleList.h"
#include "report/intercept/ExceptionLog.h"
#include "tests/win32/ClipboardText.h"
#include "tests/win32/SettingsFile.h"
#include "tests/win32/flow/ScenarioProgram.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

int argumentCount = 0;
char** arguments = nullptr;

void Say(const std::string& line) {
    if (argumentCount < 3)
        return;
    AppendLine(arguments[2], line);
}

// Marker: a word of this run's own in the message, so the test can tell
// two programs' reports apart.
std::string marker;

[[gnu::noinline]] void Fail() {
    throw EConvertError("The order total is not a number" + marker);
}

[[gnu::noinline]] void Guarded(void (*call)()) {
    try {
        call();
    } catch (...) {
    }
}

std::string WindowText(HWND window) {
    char text[512] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

BOOL CALLBACK SayStatic(HWND child, LPARAM) {
    char name[16] = {};
    GetClassNameA(child, name, sizeof name);
    if (std::string(name) == "Static" && !WindowText(child).empty())
        Say("box text " + WindowText(child));
    return TRUE;
}

BOOL CALLBACK FindBox(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        std::string(name) == "#32770" && WindowText(window) != "Send.") {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK FindProgress(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    // Only dialogs are asked for their text: asking the program's own window
    // would wait for its thread, which waits for this one.
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        std::string(name) == "#32770" && WindowText(window) == "Send.") {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}

// The outcome box: its caption and text said, then answered with OK. The
// progress dialog's status said whenever it changes.
DWORD WINAPI AnswerBoxes(void* stop) {
    std::string status;
    while (WaitForSingleObject(static_cast<HANDLE>(stop), 20) == WAIT_TIMEOUT) {
        HWND progress = nullptr;
        EnumWindows(FindProgress, reinterpret_cast<LPARAM>(&progress));
        if (progress && WindowText(GetDlgItem(progress, 100)) != status) {
            status = WindowText(GetDlgItem(progress, 100));
            Say("progress " + status);
        }
        HWND box = nullptr;
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&box));
        if (box) {
            Say("box caption " + WindowText(box));
            EnumChildWindows(box, SayStatic, 0);
            PostMessageA(box, WM_COMMAND, IDOK, 0);
            Sleep(300);
        }
    }
    return 0;
}

LRESULT CALLBACK PlainWindow(HWND window, UINT message, WPARAM w, LPARAM l) {
    return DefWindowProcA(window, message, w, l);
}

int Program() {
    RegisterGuardRoutine(reinterpret_cast<const void*>(&Guarded), TGuardKind::Application);
    TSettings settings;
    ReadSettings(arguments[1], settings);
    TVantorModuleOptions& options = *FindModule(GetModuleHandleA(nullptr))->Options;
    if (!settings.Get("Marker").empty())
        marker = " (" + settings.Get("Marker") + ")";
    options.SetMailServer(settings.Get("MailServer"));
    options.SetMailPort(static_cast<int16_t>(std::atoi(settings.Get("MailPort").c_str())));
    options.SetMailRecipients(settings.Get("MailRecipients"));
    options.SetSendFlags(static_cast<uint16_t>(std::atoi(settings.Get("SendFlags").c_str())));
    options.SetBehaviourFlags(
        static_cast<uint8_t>(std::atoi(settings.Get("BehaviourFlags").c_str())));
    options.SetLogFolder(settings.Get("LogFolder"));
    options.SetExtraFiles(settings.Get("ExtraFiles"));
    options.SetLogFlags(static_cast<uint8_t>(std::atoi(settings.Get("LogFlags", "0").c_str())));
    options.SetMailMethod(
        static_cast<TMailMethod>(std::atoi(settings.Get("MailMethod", "2").c_str())));
    options.SetWebMethod(
        static_cast<TWebMethod>(std::atoi(settings.Get("WebMethod", "0").c_str())));
    options.SetWebAddress(settings.Get("WebAddress"));

    // The program's own window, asked from another thread while the report goes out.
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = PlainWindow;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "SendScenarioWindow";
    RegisterClassA(&windowClass);
    const TWindowHandle window(CreateWindowExA(0, "SendScenarioWindow", "Send scenario",
                                               WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                                               nullptr, nullptr, windowClass.hInstance, nullptr));
    TKernelHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    TKernelHandle answerer(CreateThread(nullptr, 0, AnswerBoxes, stop.Get(), 0, nullptr));
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
    // LockExtra=1: the extra file is held without sharing, so it cannot be packed.
    TFileHandle held;
    if (settings.Get("LockExtra") == "1")
        held.Reset(CreateFileA(settings.Get("ExtraFiles").c_str(), GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    Guarded(Fail);
    held.Reset();
    Say("went on");
    if (settings.Get("Answering") == "1") {
        // While a send thread waits on a slow server, the window answers.
        DWORD_PTR result = 0;
        const bool answered =
            SendMessageTimeoutA(window.Get(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result) != 0;
        Say(answered ? "window answered" : "window did not answer");
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
    }
    // Once the report has gone (the library's shut-down waits for a send
    // thread too), the clipboard.
    if (settings.Get("Clipboard") == "1") {
        Sleep(200);
        Say("clipboard " + std::to_string(ClipboardText().find("The order total is not a number") !=
                                          std::string::npos));
    }
    Sleep(500);
    SetEvent(stop.Get());
    WaitForSingleObject(answerer.Get(), 5000);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    argumentCount = argc;
    arguments = argv;
    if (argc < 3)
        return 2;
    return RunWithLibrary(Program);
}
