// Windows of one solid colour for the screen tests: a top-level popup without a
// frame, and children in it, each painting the colour it was made with.
#pragma once

#include "framework/WinHandles.h"

#include <windows.h>

inline LRESULT CALLBACK ColourWindowProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_ERASEBKGND) {
        RECT client;
        GetClientRect(wnd, &client);
        const TBrushHandle brush(
            CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrA(wnd, GWLP_USERDATA))));
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush.Get());
        return 1;
    }
    return DefWindowProcA(wnd, message, wParam, lParam);
}

// A shown and painted window at x, y: on the screen without a parent, else in it.
inline TWindowHandle ColourWindow(HWND parent, int x, int y, int width, int height,
                                  COLORREF colour) {
    static const ATOM windowClass = [] {
        WNDCLASSA c{};
        c.lpfnWndProc = ColourWindowProc;
        c.hInstance = GetModuleHandleA(nullptr);
        c.lpszClassName = "LumaroColourWindow";
        return RegisterClassA(&c);
    }();
    (void)windowClass;
    HWND wnd = CreateWindowExA(parent ? 0 : WS_EX_TOPMOST, "LumaroColourWindow", "",
                               parent ? WS_CHILD : WS_POPUP, x, y, width, height, parent, nullptr,
                               GetModuleHandleA(nullptr), nullptr);
    SetWindowLongPtrA(wnd, GWLP_USERDATA, static_cast<LONG_PTR>(colour));
    ShowWindow(wnd, SW_SHOW);
    UpdateWindow(wnd);
    return TWindowHandle(wnd);
}

// Lets the thread's windows paint and their pictures reach the screen.
inline void LetWindowsPaint(DWORD milliseconds) {
    const DWORD start = GetTickCount();
    do {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (GetTickCount() - start < milliseconds);
}
