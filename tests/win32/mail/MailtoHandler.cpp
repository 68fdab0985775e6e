// A mail program for the tests of the "mailto:" way: it writes its process ID
// and its command line to the file named by MAILTO_HANDLER_RECORD, then shows
// its window and stays open until it is closed (at most a minute, so that a
// failed test leaves nothing behind). A tool window stands above the main
// window, as a mail program's palette may.
#include <windows.h>

#include <fstream>
#include <string>

namespace {

LRESULT CALLBACK HandlerWindow(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER || message == WM_CLOSE) {
        DestroyWindow(wnd);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(wnd, message, wParam, lParam);
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    char record[MAX_PATH] = {};
    GetEnvironmentVariableA("MAILTO_HANDLER_RECORD", record, MAX_PATH);
    {
        std::ofstream out(record, std::ios::binary);
        out << "pid " << GetCurrentProcessId() << "\ncommand " << GetCommandLineA() << "\n";
    }
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HandlerWindow;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = "LumaroMailtoHandler";
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassA(&windowClass);
    HWND wnd = CreateWindowExA(0, windowClass.lpszClassName, "New message", WS_OVERLAPPEDWINDOW, 40,
                               40, 400, 300, nullptr, nullptr, instance, nullptr);
    ShowWindow(wnd, show);
    HWND tool =
        CreateWindowExA(WS_EX_TOOLWINDOW, windowClass.lpszClassName, "Tools", WS_POPUP | WS_CAPTION,
                        60, 60, 120, 120, nullptr, nullptr, instance, nullptr);
    ShowWindow(tool, SW_SHOWNOACTIVATE);
    SetTimer(wnd, 1, 60000, nullptr);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return 0;
}
