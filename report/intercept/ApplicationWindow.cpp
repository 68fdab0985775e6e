/*
 * Finds the first visible top-level window of this process that has no owner (or only the desktop
 * as its owner) and is not a tool window lacking the app-window style; null when there is none.
 */
#include "report/intercept/ApplicationWindow.h"

namespace {

BOOL CALLBACK TestWindow(HWND wnd, LPARAM param) {
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (pid != GetCurrentProcessId() || !IsWindowVisible(wnd))
        return TRUE;
    HWND owner = GetWindow(wnd, GW_OWNER);
    if (owner && owner != GetDesktopWindow())
        return TRUE;
    LONG exStyle = GetWindowLongA(wnd, GWL_EXSTYLE);
    if ((exStyle & WS_EX_TOOLWINDOW) && !(exStyle & WS_EX_APPWINDOW))
        return TRUE;
    *reinterpret_cast<HWND*>(param) = wnd;
    // FALSE stops the enumeration at this match.
    return FALSE;
}

} // namespace

HWND FindApplicationMainWindow() {
    HWND found = nullptr;
    EnumWindows(TestWindow, reinterpret_cast<LPARAM>(&found));
    return found;
}
