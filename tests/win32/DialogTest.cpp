// The dialogs as a user meets them: a windowed program fails in its own
// process, and the test finds its dialog on the screen, reads it back through
// the windows, and answers it as a user would.
#include "tests/win32/ClipboardText.h"
#include "tests/win32/ScenarioProcess.h"
#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <commctrl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// What a control holds (an edit's own text, not only its title): the message
// is carried to the control's process.
std::string Content(HWND window) {
    std::vector<char> text(65536, '\0');
    SendMessageA(window, WM_GETTEXT, text.size() - 1, reinterpret_cast<LPARAM>(text.data()));
    return text.data();
}

std::string ClassOf(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

class TScenario : public TScenarioProcess {
public:
    explicit TScenario(const std::string& arguments)
        : TScenarioProcess("DialogScenario", arguments, 20000) {
        EXPECT_TRUE(Started()) << arguments;
    }

    // A visible dialog box of the program with this title.
    HWND Dialog(const std::string& title, DWORD milliseconds = 20000) const {
        HWND found = nullptr;
        WaitFor([&] { return (found = VisibleDialog(title)) != nullptr; }, milliseconds);
        return found;
    }
};

// Memory in the program's process, for the list view's answers.
class TRemoteBuffer {
public:
    TRemoteBuffer(HANDLE process, size_t size) : process_(process), size_(size) {
        base_ = VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    }
    ~TRemoteBuffer() {
        if (base_)
            VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
    }
    void* Base() const { return base_; }
    void Write(const void* data, size_t size, size_t at = 0) {
        WriteProcessMemory(process_, static_cast<char*>(base_) + at, data, size, nullptr);
    }
    void Read(void* data, size_t size, size_t at = 0) const {
        ReadProcessMemory(process_, static_cast<const char*>(base_) + at, data, size, nullptr);
    }

private:
    HANDLE process_;
    size_t size_;
    void* base_ = nullptr;
};

int RowCount(HWND list) {
    return static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
}

std::string CellText(HANDLE process, HWND list, int row, int column) {
    TRemoteBuffer remote(process, sizeof(LVITEMA) + 512);
    LVITEMA item{};
    item.iSubItem = column;
    item.cchTextMax = 511;
    item.pszText = static_cast<char*>(remote.Base()) + sizeof(LVITEMA);
    remote.Write(&item, sizeof item);
    SendMessageA(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(remote.Base()));
    char text[512] = {};
    remote.Read(text, 511, sizeof(LVITEMA));
    return text;
}

RECT RowRect(HANDLE process, HWND list, int row) {
    TRemoteBuffer remote(process, sizeof(RECT));
    RECT rect{LVIR_BOUNDS, 0, 0, 0};
    remote.Write(&rect, sizeof rect);
    SendMessageA(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(remote.Base()));
    remote.Read(&rect, sizeof rect);
    return rect;
}

// A control's rectangle in its dialog's client coordinates.
RECT ChildRect(HWND dialog, HWND control) {
    RECT rect{};
    GetWindowRect(control, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// Ticks a check box, and tells its dialog as a click does.
void Tick(HWND box) {
    SendMessageA(box, BM_SETCHECK, BST_CHECKED, 0);
    Click(box);
}

TEST(Dialog, TheUserReadsTheReportFoldsAThreadCopiesItAndTheProgramGoesOn) {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
    TScenario program("dialog");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog) << program.Output();
    EXPECT_EQ(Text(GetDlgItem(dialog, 101)), "Not a number.");
    EXPECT_EQ(Text(GetDlgItem(dialog, 2)), "&OK");
    EXPECT_EQ(Text(GetDlgItem(dialog, 4)), "&Details >>");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 2)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 4)));
    // No delivery: nothing to send; no terminate button before the first error.
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 3000)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 4000)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 3)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, 5000)));
    EXPECT_EQ(Text(GetDlgItem(dialog, 5000)), "&Copy to Clipboard");
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1000))) << "the short form";

    Click(GetDlgItem(dialog, 4));
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(GetDlgItem(dialog, 1000)) != FALSE; }));
    EXPECT_EQ(Text(GetDlgItem(dialog, 4)), "<< &Details");
    EXPECT_EQ(Text(GetDlgItem(dialog, 101)).rfind("An error has occurred", 0), 0u);
    const HWND tabs = GetDlgItem(dialog, 1000);
    ASSERT_EQ(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0), 5)
        << "General, Call Stack, Modules, CPU, Other";
    // The detailed form's layout: the pages at (4, 52), the buttons 25 high
    // above one row of check boxes (20 pixels), OK in the middle.
    RECT client{};
    GetClientRect(dialog, &client);
    const RECT pages = ChildRect(dialog, tabs);
    EXPECT_EQ(pages.left, 4);
    EXPECT_EQ(pages.top, 52);
    const RECT ok = ChildRect(dialog, GetDlgItem(dialog, 2));
    EXPECT_EQ(ok.top, client.bottom - 20 - 32);
    EXPECT_EQ(ok.bottom - ok.top, 25);
    EXPECT_GE(ok.right - ok.left, 75);
    EXPECT_NEAR((ok.left + ok.right) / 2, client.right / 2, 1);

    // Each page with its content: the report's text, the lists, the program's own.
    auto content = [&](int tab, const char* kind) {
        SendMessageA(tabs, TCM_SETCURFOCUS, tab, 0);
        HWND found = nullptr;
        WaitFor([&] {
            HWND page = FindWindowExA(tabs, nullptr, "#32770", nullptr);
            found = page ? GetDlgItem(page, 103) : nullptr;
            return found && ClassOf(found) == kind;
        });
        return found;
    };
    const HWND general = content(0, "RICHEDIT");
    ASSERT_TRUE(general);
    EXPECT_NE(Content(general).find("2.4 Type   : EConvertError"), std::string::npos)
        << Content(general);
    const HWND modules = content(2, "SysListView32");
    ASSERT_TRUE(modules);
    EXPECT_GT(RowCount(modules), 3);
    EXPECT_EQ(CellText(program.Process(), modules, 0, 0), "00400000");
    const HWND cpu = content(3, "RICHEDIT");
    ASSERT_TRUE(cpu);
    EXPECT_NE(Content(cpu).find("EAX: "), std::string::npos) << Content(cpu);
    const HWND other = content(4, "Edit");
    ASSERT_TRUE(other);
    EXPECT_EQ(Content(other), "Order 42 was open");

    // The call stack: a group a thread, the failing one first.
    const HWND list = content(1, "SysListView32");
    ASSERT_TRUE(list);
    ASSERT_TRUE(WaitFor([&] { return RowCount(list) > 0; }));
    const int rows = RowCount(list);
    bool thrower = false;
    int groups = 0;
    for (int row = 0; row < rows; ++row) {
        const std::string address = CellText(program.Process(), list, row, 0);
        thrower = thrower || CellText(program.Process(), list, row, 4) == "ThrowConvertError";
        groups += address.empty() && CellText(program.Process(), list, row, 4).empty();
    }
    EXPECT_TRUE(thrower);
    EXPECT_GE(groups, 3) << "two threads' groups and a separator at least";

    // A click on the first group's sign folds it; another unfolds it.
    const RECT first = RowRect(program.Process(), list, 0);
    const LPARAM sign = MAKELPARAM(first.left + 7, first.top + 7);
    PostMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, sign);
    PostMessageA(list, WM_LBUTTONUP, 0, sign);
    ASSERT_TRUE(WaitFor([&] { return RowCount(list) < rows; }, 5000)) << rows;
    PostMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, sign);
    PostMessageA(list, WM_LBUTTONUP, 0, sign);
    EXPECT_TRUE(WaitFor([&] { return RowCount(list) == rows; }, 5000));

    // The copy box, then OK: the report is on the clipboard, the program goes on.
    Tick(GetDlgItem(dialog, 5000));
    EXPECT_TRUE(WaitFor(
        [&] { return SendMessageA(GetDlgItem(dialog, 5000), BM_GETCHECK, 0, 0) == BST_CHECKED; }));
    Click(GetDlgItem(dialog, 2));
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    EXPECT_NE(program.Output().find("went on"), std::string::npos) << program.Output();
    const std::string copied = ClipboardText();
    EXPECT_EQ(copied.rfind("VantorLog 5.0.5\r\n", 0), 0u);
    EXPECT_NE(copied.find("2.5 Message: Not a number."), std::string::npos);
}

// The main thread waits for a failing thread with its window minimised and no
// message loop: the report does not wait for it, the dialog comes, and the
// program ends by itself once it is answered.
TEST(Dialog, AMainThreadThatWaitsForTheFailingThreadDoesNotHoldTheReport) {
    TScenario program("minimised-wait");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog) << program.Output();
    Click(GetDlgItem(dialog, 2));
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    EXPECT_NE(program.Output().find("minimised"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("not minimised"), std::string::npos) << program.Output();
    EXPECT_NE(program.Output().find("went on"), std::string::npos) << program.Output();
}

TEST(Dialog, TheTerminateButtonEndsTheProgram) {
    TScenario program("terminate");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog);
    const HWND terminate = GetDlgItem(dialog, 3);
    EXPECT_TRUE(IsWindowVisible(terminate));
    EXPECT_EQ(Text(terminate), "&Terminate");
    Click(terminate);
    EXPECT_EQ(program.ExitCode(), 1u);
    EXPECT_NE(program.Output().find("action 8"), std::string::npos) << program.Output();
    EXPECT_EQ(program.Output().find("went on"), std::string::npos) << program.Output();
}

TEST(Dialog, TheRestartButtonStartsTheProgramAgain) {
    const std::string mark = TempFolder() + "dialog-restart.mark";
    DeleteFileA(mark.c_str());
    TScenario program("restart \"" + mark + "\"");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog);
    const HWND restart = GetDlgItem(dialog, 3);
    EXPECT_EQ(Text(restart), "&Restart");
    Click(restart);
    EXPECT_EQ(program.ExitCode(), 1u);
    EXPECT_TRUE(WaitFor([&] { return program.Output().find("restarted") != std::string::npos; }))
        << program.Output();
}

// With the library's own look the caption bar is painted in its bands: the
// outermost band in the first colour, the middle one darker.
TEST(Dialog, TheOwnLookPaintsTheCaptionBar) {
    TScenario program("ownlook");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog);
    RECT window{}, client{};
    GetWindowRect(dialog, &window);
    GetClientRect(dialog, &client);
    MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&client), 2);
    const int x = (window.left + window.right) / 2;
    const int frame = client.left - window.left;
    HDC screen = GetDC(nullptr);
    COLORREF outermost = 0, middle = 0;
    const bool painted = WaitFor([&] {
        outermost = GetPixel(screen, x, window.top + frame);
        middle = GetPixel(screen, client.left + 2, (window.top + frame + client.top) / 2);
        return outermost == RGB(130, 155, 194) || outermost == RGB(151, 151, 151);
    });
    ReleaseDC(nullptr, screen);
    EXPECT_TRUE(painted) << std::hex << outermost;
    EXPECT_LT(GetBValue(middle), GetBValue(outermost)) << std::hex << middle;
    Click(GetDlgItem(dialog, 2));
    EXPECT_EQ(program.ExitCode(), 0u);
}

TEST(Dialog, TheCountdownClosesTheDialogByItself) {
    TScenario program("countdown");
    ASSERT_TRUE(program.Dialog("Error."));
    const DWORD shown = GetTickCount();
    EXPECT_EQ(program.ExitCode(15000), 0u) << program.Output();
    EXPECT_GE(GetTickCount() - shown, 1500u) << "two seconds without input";
    EXPECT_NE(program.Output().find("went on"), std::string::npos);
}

TEST(Dialog, TheStepsTheUserWritesGoIntoTheStoredReport) {
    const std::string folder = TempFolder() + "dialog-steps";
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string log = folder + "\\DialogScenario.elf";
    DeleteFileA(log.c_str());
    TScenario program("steps \"" + folder + "\"");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog);
    Click(GetDlgItem(dialog, 2));
    const HWND request = program.Dialog("Request");
    ASSERT_TRUE(request) << program.Output();
    EXPECT_EQ(Text(GetDlgItem(request, 100)), "Please describe the steps to reproduce the error:");
    SendMessageA(GetDlgItem(request, 101), WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>("  Opened a file: then\r\nit failed\r\n\r\n"));
    // The close box keeps what was typed, as OK does.
    PostMessageA(request, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::string stored = ReadWholeFile(log);
    EXPECT_NE(stored.find("\r\n\r\nRequest:\r\n-"), std::string::npos) << stored;
    EXPECT_NE(stored.find("  8.1 : Opened a file:_then\r\n        it failed\r\n"),
              std::string::npos)
        << stored;
}

// "VantorLog.ini" of the test's own system folder, put back as it was.
class TSharedIni {
public:
    TSharedIni() {
        char windows[MAX_PATH] = {};
        GetWindowsDirectoryA(windows, MAX_PATH);
        file_ = std::string(windows) + "\\VantorLog.ini";
        before_ = ReadWholeFile(file_);
        DeleteFileA(file_.c_str());
    }
    ~TSharedIni() {
        if (before_.empty())
            DeleteFileA(file_.c_str());
        else
            std::ofstream(file_, std::ios::binary | std::ios::trunc) << before_;
    }
    void Write(const std::string& text) const {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    }

private:
    std::string file_, before_;
};

// Another program wrote nonsense into the shared file: the dialog opens as
// without it, and the program goes on.
TEST(Dialog, NonsenseInTheSharedFileOpensTheDefaultForm) {
    TSharedIni ini;
    ini.Write("[Coordinates]\r\nWidth=abc\r\nHeight=12x\r\nWindowsState=6\r\nCol0=-\r\n");
    TScenario program("detailed");
    const HWND dialog = program.Dialog("Error.");
    ASSERT_TRUE(dialog);
    RECT opened{};
    GetWindowRect(dialog, &opened);
    EXPECT_EQ(opened.right - opened.left, 745);
    EXPECT_FALSE(IsIconic(dialog));
    Click(GetDlgItem(dialog, 2));
    EXPECT_EQ(program.ExitCode(), 0u);
    EXPECT_NE(program.Output().find("went on"), std::string::npos);
}

// Where the user put the detailed form is where the next dialog opens.
TEST(Dialog, TheRememberedPlacementSurvivesASecondDialog) {
    TSharedIni ini;
    RECT placed{};
    {
        TScenario program("detailed");
        const HWND dialog = program.Dialog("Error.");
        ASSERT_TRUE(dialog);
        MoveWindow(dialog, 100, 120, 800, 520, TRUE);
        ASSERT_TRUE(WaitFor([&] {
            GetWindowRect(dialog, &placed);
            return placed.left == 100 && placed.right - placed.left == 800;
        }));
        Click(GetDlgItem(dialog, 2));
        EXPECT_EQ(program.ExitCode(), 0u);
    }
    TScenario again("detailed");
    const HWND dialog = again.Dialog("Error.");
    ASSERT_TRUE(dialog);
    RECT opened{};
    GetWindowRect(dialog, &opened);
    EXPECT_EQ(opened.left, placed.left);
    EXPECT_EQ(opened.top, placed.top);
    EXPECT_EQ(opened.right, placed.right);
    EXPECT_EQ(opened.bottom, placed.bottom);
    Click(GetDlgItem(dialog, 2));
    EXPECT_EQ(again.ExitCode(), 0u);
}

// Dialog after dialog in one process: every font, brush, picture and window
// each one makes goes with it.
TEST(Dialog, TwoHundredDialogsLeaveNoGraphicsObjectOrWindowBehind) {
    TScenario program("many 200");
    ASSERT_EQ(program.ExitCode(240000), 0u) << program.Output();
    const std::string output = program.Output();
    std::smatch match;
    // What the library makes and owns: every one released.
    ASSERT_TRUE(std::regex_search(output, match, std::regex("held (\\d+) (\\d+)"))) << output;
    EXPECT_EQ(match[1], match[2]) << output;
    // The whole process: Wine keeps device contexts (with their regions) of
    // the windows a thread painted, a few dozen that come and go as the worker
    // threads end; one object left by each dialog would be nearly two hundred.
    ASSERT_TRUE(std::regex_search(output, match, std::regex("objects (\\d+) (\\d+)"))) << output;
    EXPECT_LE(std::stoi(match[2]) - std::stoi(match[1]), 40) << output;
    ASSERT_TRUE(std::regex_search(output, match, std::regex("windows (\\d+) (\\d+)"))) << output;
    EXPECT_EQ(match[1], match[2]) << output;
}

} // namespace
