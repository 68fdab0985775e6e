/*
 * Checks the report window's text helpers against real controls. RTF built from a general section
 * or a call-stack table and loaded into a RichEdit control must read back as the plain text. The
 * background colour, the RTF frame's font and measured dash width, the date header, the system
 * name, the clipboard copy and the rule that picks the application's main window are checked as
 * well. SetDialogFont is called before any frame or RTF is built, because both depend on the
 * dialog font set at that moment. TWindow destroys the window it holds unless its handle has been
 * cleared.
 */
#include "report/intercept/ApplicationWindow.h"
#include "framework/Classes.h"
#include "report/intercept/ReportTextWin.h"

#include <gtest/gtest.h>

#include <richedit.h>

#include <memory>
#include <regex>

namespace {

struct TWindow {
    HWND wnd;
    explicit TWindow(HWND w) : wnd(w) {}
    ~TWindow() {
        // A null handle is skipped, which lets a test destroy the window itself and then clear the
        // handle.
        if (wnd)
            DestroyWindow(wnd);
    }
};

std::string Text(HWND wnd) {
    int length = GetWindowTextLengthA(wnd);
    // One extra byte is made for the terminator GetWindowTextA writes, and the string is then cut
    // back to the length.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    GetWindowTextA(wnd, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
}

HWND RichEdit() {
    // Being static, the library is loaded once for the whole run.
    static HMODULE library = LoadLibraryA("RICHED32.DLL");
    EXPECT_NE(library, nullptr);
    return CreateWindowExA(0, "RICHEDIT", "", WS_POPUP | ES_MULTILINE, 0, 0, 400, 300, nullptr,
                           nullptr, GetModuleHandleA(nullptr), nullptr);
}

} // namespace

TEST(RichEdit, AStreamedDocumentReadsBackAsThePlainText) {
    TWindow edit(RichEdit());
    ASSERT_NE(edit.wnd, nullptr);
    // Braces and backslashes are special in RTF, so reading the text back unchanged shows that the
    // document kept them as text.
    const std::string section = "General Information\r\nApplication:\r\n-----------\r\n"
                                "Name: C:\\Program {x}\\Lumaro.exe\r\nVersion Number: 1.0";
    SetDialogFont("Courier New", 9);
    LoadRtf(edit.wnd, GeneralSectionToRtf(section));
    EXPECT_EQ(Text(edit.wnd), section);

    const std::string table = "Call Stack Information:\r\n-----------\r\n|Address |Module    |\r\n"
                              "|00401000|Lumaro.exe|";
    LoadRtf(edit.wnd, CallStackToRtf(table));
    EXPECT_EQ(Text(edit.wnd), table);
}

TEST(RichEdit, BackgroundTakesPlainAndSystemColours) {
    TWindow edit(RichEdit());
    SetRichEditBackground(edit.wnd, 0x00123456);
    // The message answers the previous colour.
    EXPECT_EQ(SendMessageA(edit.wnd, EM_SETBKGNDCOLOR, 0, 0), 0x00123456);
    // clBtnFace names a system colour, so the control ends up with the colour GetSysColor reports.
    SetRichEditBackground(edit.wnd, clBtnFace);
    EXPECT_EQ(static_cast<COLORREF>(SendMessageA(edit.wnd, EM_SETBKGNDCOLOR, 0, 0)),
              GetSysColor(COLOR_BTNFACE));
}

TEST(RtfFrame, UsesTheDialogFontItsCharsetAndTheMeasuredDashes) {
    SetDialogFont("Courier New", 10);
    TRtfFrame frame = DialogRtfFrame();
    EXPECT_EQ(frame.FontName, "Courier New");
    EXPECT_EQ(frame.FontSize, 10);
    EXPECT_GT(frame.DashWidth, 21) << "21 dashes are wider than a pixel each";
    SetDialogFont("Courier New", 20);
    // A 20-point font gives wider dashes than the 10-point font, which shows that the width is
    // measured rather than fixed.
    EXPECT_GT(DialogRtfFrame().DashWidth, frame.DashWidth) << "measured in the font of that size";
    std::string doc = GeneralSectionToRtf("Title");
    EXPECT_NE(doc.find("\\fcharset" + std::to_string(DefaultCharset()) + " Courier New;"),
              std::string::npos);
    // The RTF \fs size is in half points, so 20 points is written as fs40.
    EXPECT_NE(doc.find("\\f0\\fs40\r\n"), std::string::npos);
}

TEST(SystemTexts, DateAndOperatingSystem) {
    // The fields are year, month, day of week, day, hour, minute, second and milliseconds. Day of
    // week 0 is Sunday, which matches "Sun".
    SYSTEMTIME t{2026, 12, 0, 6, 14, 5, 9, 0};
    std::string date = DateText(t);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(Sun, 6 Dec 2026 14:05:09 [+-]\d\d00)")))
        << date;
    // Wine answers as Windows 7 unless its prefix is set otherwise.
    EXPECT_EQ(OperatingSystemName(), "Microsoft Windows 7");
}

TEST(SystemTexts, AHalfHourZoneIsRoundedAwayFromZeroEveryTime) {
    // CTest runs these tests 9:30 behind universal time, all year (TZ=<-0930>9:30).
    TIME_ZONE_INFORMATION zone{};
    GetTimeZoneInformation(&zone);
    // Bias is in minutes behind universal time: 9 × 60 + 30 = 570.
    ASSERT_EQ(zone.Bias, 570) << "run with TZ=<-0930>9:30";
    const SYSTEMTIME t{2026, 12, 0, 6, 14, 5, 9, 0};
    // Reading the clock twice gave -0900 whenever it moved between the readings.
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(DateText(t), "Sun, 6 Dec 2026 14:05:09 -1000") << "call " << i;
}

TEST(Clipboard, CopiesPlainTextForTheMainWindow) {
    ASSERT_TRUE(CopyToClipboard("first line\r\nsecond {line}"));
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE data = GetClipboardData(CF_TEXT);
    ASSERT_NE(data, nullptr);
    // The text is copied out before the unlock, because the locked pointer is only valid until
    // then.
    std::string text = static_cast<const char*>(GlobalLock(data));
    GlobalUnlock(data);
    CloseClipboard();
    EXPECT_EQ(text, "first line\r\nsecond {line}");
}

TEST(MainWindowRule, FirstVisibleUnownedNonToolWindow) {
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = instance;
    wc.lpszClassName = "MainWindowRuleTest";
    RegisterClassA(&wc);
    auto make = [&](DWORD exStyle, HWND owner, bool visible) {
        return CreateWindowExA(exStyle, "MainWindowRuleTest", "",
                               WS_POPUP | (visible ? WS_VISIBLE : 0), 0, 0, 50, 50, owner, nullptr,
                               instance, nullptr);
    };
    // None of the earlier tests' windows may remain.
    EXPECT_EQ(FindApplicationMainWindow(), nullptr);
    TWindow hidden(make(0, nullptr, false));
    TWindow tool(make(WS_EX_TOOLWINDOW, nullptr, true));
    // This window is owned by the hidden window.
    TWindow owned(make(0, hidden.wnd, true));
    EXPECT_EQ(FindApplicationMainWindow(), nullptr)
        << "hidden, tool and owned windows do not count";
    // WS_EX_APPWINDOW makes the tool window count after all.
    TWindow appTool(make(WS_EX_TOOLWINDOW | WS_EX_APPWINDOW, nullptr, true));
    EXPECT_EQ(FindApplicationMainWindow(), appTool.wnd)
        << "a tool window that is also an application window";
    TWindow plain(make(0, nullptr, true));
    HWND found = FindApplicationMainWindow();
    // Two windows now qualify, and either may be reported first.
    EXPECT_TRUE(found == plain.wnd || found == appTool.wnd);
    DestroyWindow(appTool.wnd);
    // The handle is cleared so TWindow does not destroy the window a second time.
    appTool.wnd = nullptr;
    EXPECT_EQ(FindApplicationMainWindow(), plain.wnd);
}
