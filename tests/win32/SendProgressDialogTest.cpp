// The send progress dialog on a real screen (Xvfb): made from its template in a
// thread of its own, driven by messages from this thread, closed on every path.
#include "report/delivery/SendProgress.h"
#include "report/dialogs/SendProgressDialog.h"

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string TextOf(HWND window) {
    char text[256] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

BOOL CALLBACK AddWindowOfThisProcess(HWND window, LPARAM list) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId() && IsWindowVisible(window))
        reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
    return TRUE;
}

std::vector<HWND> WindowsOfThisProcess() {
    std::vector<HWND> found;
    EnumWindows(AddWindowOfThisProcess, reinterpret_cast<LPARAM>(&found));
    return found;
}

bool GoneWithin(HWND window, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    while (IsWindow(window) && GetTickCount() - start < milliseconds)
        Sleep(20);
    return !IsWindow(window);
}

// The dialog's thread lets the window go once its modal loop has ended, a
// little after the close was answered.
bool ClearedWithin(const TSendProgressDialog& dialog, DWORD milliseconds) {
    const DWORD start = GetTickCount();
    while (dialog.Window() && GetTickCount() - start < milliseconds)
        Sleep(20);
    return !dialog.Window();
}

class SendProgressDialog : public ::testing::Test {
protected:
    void SetUp() override {
        options_.SetMailMethod(TMailMethod::SmtpServer);
        options_.SetSendFlags(sfShowSendProgress);
    }
    TVantorModuleOptions options_{"C:\\app\\Lumaro.exe", false};
};

} // namespace

TEST_F(SendProgressDialog, ShowsTheCountedStatusAndHowFarTheBarHasGot) {
    TSendProgressDialog dialog(options_, true, &CreateThread);
    const HWND window = dialog.Window();
    ASSERT_NE(nullptr, window);
    EXPECT_EQ("#32770", ClassOf(window));
    EXPECT_EQ("Send.", TextOf(window));
    const HWND status = GetDlgItem(window, 100), bar = GetDlgItem(window, 101);
    ASSERT_NE(nullptr, status);
    ASSERT_NE(nullptr, bar);
    EXPECT_EQ("Static", ClassOf(status));
    EXPECT_EQ(std::string(PROGRESS_CLASSA), ClassOf(bar));
    // The dialog's own thread owns it: this thread only sends.
    EXPECT_NE(GetCurrentThreadId(), GetWindowThreadProcessId(window, nullptr));

    TSendProgress progress(window);
    for (int message : {1, 2}) {
        progress.SetCounter("Message", message, 2);
        progress.Status("Sending message...");
        EXPECT_EQ("Message " + std::to_string(message) + "/2: Sending message...", TextOf(status));
    }
    progress.Position(50);
    EXPECT_EQ(50, SendMessageA(bar, PBM_GETPOS, 0, 0));
    // Half the bar is filled: the rightmost pixel of the fill colour on the
    // middle row lies near the middle.
    RedrawWindow(bar, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Sleep(200);
    RECT box;
    GetClientRect(bar, &box);
    HDC dc = GetDC(bar);
    const int row = box.bottom / 2;
    const COLORREF empty = GetPixel(dc, box.right - 2, row);
    int filledTo = -1;
    for (int x = 1; x < box.right - 1; ++x)
        if (GetPixel(dc, x, row) != empty)
            filledTo = x;
    ReleaseDC(bar, dc);
    EXPECT_GT(filledTo, box.right * 4 / 10) << box.right;
    EXPECT_LT(filledTo, box.right * 6 / 10) << box.right;

    progress.Close();
    EXPECT_TRUE(GoneWithin(window, 2000));
    EXPECT_TRUE(ClearedWithin(dialog, 2000));
    // Messages to a closed dialog go nowhere.
    TSendProgress(dialog.Window()).Status("after");
}

TEST_F(SendProgressDialog, EveryWayOutClosesTheDialog) {
    HWND window = nullptr;
    try {
        TSendProgressDialog dialog(options_, true, &CreateThread);
        window = dialog.Window();
        ASSERT_NE(nullptr, window);
        throw std::runtime_error("the delivery failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(IsWindow(window));
    // Closed twice: the second close finds nothing.
    TSendProgressDialog dialog(options_, true, &CreateThread);
    dialog.Close();
    dialog.Close();
    EXPECT_TRUE(ClearedWithin(dialog, 2000));
}

TEST_F(SendProgressDialog, NoWindowUnlessAskedForAndPossible) {
    const std::vector<HWND> before = WindowsOfThisProcess();
    struct TCase {
        const char* What;
        uint16_t SendFlags;
        TMailMethod Method;
        bool Windowed;
    } cases[] = {
        {"ShowSendProgress off", 0, TMailMethod::SmtpServer, true},
        {"no delivery chosen", sfShowSendProgress, TMailMethod::None, true},
        {"a program without windows", sfShowSendProgress, TMailMethod::SmtpServer, false},
    };
    for (const TCase& c : cases) {
        options_.SetSendFlags(c.SendFlags);
        options_.SetMailMethod(c.Method);
        TSendProgressDialog dialog(options_, c.Windowed, &CreateThread);
        EXPECT_EQ(nullptr, dialog.Window()) << c.What;
        EXPECT_EQ(before, WindowsOfThisProcess()) << c.What;
        TSendProgress(dialog.Window()).Status("nothing happens");
    }
}
