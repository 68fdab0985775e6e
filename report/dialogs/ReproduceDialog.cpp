/*
 * Asks the user for the steps that led to an error and adds the answer to the report. StepsWanted
 * decides whether to ask. AskForSteps runs the VL_REQUEST dialog modally and passes RequestProc a
 * TRequest on its own stack, which holds the options, fonts, timers and the answer.
 * AddStepsSection renders the answer as a section and inserts it after the general text.
 * Exceptions in the dialog procedure and around DialogBoxParamA are swallowed, so a failure yields
 * an empty answer and no section.
 */
#include "report/dialogs/ReproduceDialog.h"

#include "framework/SysUtils.h"
#include "report/config/VantorLogOptionsEx.h"
#include "report/content/ReportLayout.h"
#include "report/dialogs/ExceptionDialog.h"

#include <windows.h>

#include <algorithm>

namespace {

// 2 is the id Windows gives IDCANCEL, so Escape and the close box arrive as this same OK command.
enum : int { idPrompt = 100, idSteps = 101, idOk = 2 };
// Id of the one-shot timer that checks the dialog was painted.
constexpr UINT_PTR kFirstPaint = 1;

// Spaces and controls off both ends.
std::string TrimControls(const std::string& text) {
    size_t begin = 0, end = text.size();
    // Every byte up to 0x20 counts as blank, so tabs and line breaks around the steps go too. The
    // unsigned cast keeps bytes above 0x7F from being taken as blank.
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ')
        --end;
    // Input that is all blank leaves begin == end and gives an empty string.
    return text.substr(begin, end - begin);
}

// Lives on AskForSteps' stack for the whole modal loop; RequestProc reaches it through DWLP_USER.
struct TRequest {
    const TVantorModuleOptions* Options = nullptr;
    TDialogFonts Fonts;
    TDialogTimers Timers;
    std::string Steps;
    bool Painted = false;
};

std::string EditText(HWND edit) {
    const int length = GetWindowTextLengthA(edit);
    // One byte more than the length, for the terminator GetWindowTextA writes; a negative length
    // is clamped to 0.
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    const int got = GetWindowTextA(edit, text.data(), length + 1);
    // Keeps only what was actually copied, which may be less than the length first reported.
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

INT_PTR CALLBACK RequestProc(HWND wnd, UINT message, WPARAM w, LPARAM l) {
    try {
        if (message == WM_INITDIALOG) {
            // Stored first so the later messages find the request. Messages that come before
            // WM_INITDIALOG see null and go unhandled.
            SetWindowLongPtrA(wnd, DWLP_USER, l);
            auto* request = reinterpret_cast<TRequest*>(l);
            const TVantorModuleOptions& options = *request->Options;
            const uint8_t flags = options.DialogFlags();
            // Without the own look, the tool-window style is removed, which gives the window the
            // system's ordinary caption.
            if (!(flags & dfOwnLook))
                SetWindowLongPtrA(wnd, GWL_EXSTYLE,
                                  GetWindowLongPtrA(wnd, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
            if (flags & dfStayOnTop)
                SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            request->Fonts = MakeDialogFonts();
            SetWindowTextA(wnd, options.Text(81).c_str());
            SetDlgItemTextA(wnd, idPrompt, options.Text(82).c_str());
            SetDlgItemTextA(wnd, idOk, options.Text(83).c_str());
            for (int id : {idPrompt, idOk})
                SendDlgItemMessageA(wnd, id, WM_SETFONT,
                                    reinterpret_cast<WPARAM>(request->Fonts.Message.Get()), FALSE);
            SendDlgItemMessageA(wnd, idSteps, WM_SETFONT,
                                reinterpret_cast<WPARAM>(request->Fonts.Fixed.Get()), FALSE);
            // Starts the idle countdown with the options' seconds; every input message below
            // resets it through Input().
            request->Timers.Start(wnd, options.DialogCloseSeconds());
            // A request that cannot be seen ends at once rather than wait for ever.
            SetTimer(wnd, kFirstPaint, 1, nullptr);
            SetForegroundWindow(wnd);
            SetFocus(GetDlgItem(wnd, idSteps));
            // FALSE because the focus was set by hand; TRUE would let the dialog manager move it
            // to its first control.
            return FALSE;
        }
        auto* request = reinterpret_cast<TRequest*>(GetWindowLongPtrA(wnd, DWLP_USER));
        if (!request)
            return FALSE;
        switch (message) {
        case WM_COMMAND:
            // Any command counts as input and restarts the idle count.
            request->Timers.Input();
            if (LOWORD(w) == idOk) {
                // Escape, the close box and the countdown come here too.
                request->Steps = TrimControls(EditText(GetDlgItem(wnd, idSteps)));
                EndDialog(wnd, idOk);
                return TRUE;
            }
            return FALSE;
        case WM_CLOSE:
            // Routed through the OK command, so closing keeps the typed steps.
            SendMessageA(wnd, WM_COMMAND, idOk, 0);
            return TRUE;
        case WM_PAINT:
            // Only the flag is recorded; returning FALSE leaves the painting itself to the default
            // dialog handling.
            request->Painted = true;
            return FALSE;
        case WM_TIMER:
            if (w == kFirstPaint) {
                KillTimer(wnd, kFirstPaint);
                // If the first tick comes before any WM_PAINT, the dialog is taken as unseen and
                // ends without reading the edit, so the answer is empty.
                if (!request->Painted)
                    EndDialog(wnd, idOk);
                return TRUE;
            }
            // Any other timer id is offered to the dialog timers, which are told whether the
            // window stays topmost.
            return request->Timers.OnTimer(w, (request->Options->DialogFlags() & dfStayOnTop) != 0)
                       ? TRUE
                       : FALSE;
        case WM_KEYDOWN:
        case WM_MOUSEMOVE:
        case WM_NCMOUSEMOVE:
        case WM_NOTIFY:
            request->Timers.Input();
            return FALSE;
        case WM_NCPAINT:
        case WM_NCACTIVATE: {
            if (!(request->Options->DialogFlags() & dfOwnLook))
                return FALSE;
            TOwnFrameLook look;
            // WM_NCACTIVATE carries the new state in wParam; for WM_NCPAINT the system is asked
            // which window is active.
            look.Active = message == WM_NCACTIVATE ? w != FALSE : GetActiveWindow() == wnd;
            look.Title = request->Options->Text(81);
            look.TitleFont = request->Fonts.Title.Get();
            PaintOwnFrameOf(wnd, look);
            if (message == WM_NCACTIVATE)
                SetWindowLongPtrA(wnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_DESTROY:
            request->Timers.Stop();
            return FALSE;
        }
        return FALSE;
    } catch (...) {
        return FALSE;
    }
}

} // namespace

bool StepsWanted(const TVantorModuleOptions& options, bool windowed, bool duplicate) {
    // Asking makes no sense when the report is neither saved nor sent by mail or web.
    const bool kept = options.SaveLog() || options.MailMethod() != TMailMethod::None ||
                      options.WebMethod() != TWebMethod::None;
    return (options.LogFlags() & lfAskForSteps) && windowed && !duplicate && kept;
}

std::string AskForSteps(const TVantorModuleOptions& options) {
    try {
        TRequest request;
        request.Options = &options;
        // A null owner ties the dialog to no program window.
        DialogBoxParamA(LibraryModule(), "VL_REQUEST", nullptr, RequestProc,
                        reinterpret_cast<LPARAM>(&request));
        // Empty when the dialog could not open or closed before it was painted.
        return request.Steps;
    } catch (...) {
        return {};
    }
}

void AddStepsSection(std::string& reportText, std::string& generalText,
                     const TVantorModuleOptions& options, const std::string& steps) {
    if (steps.empty())
        return;
    TLogItem section(7);
    section.AddHeader(options.Text(81));
    section.AddItem("", steps, (options.LogFlags() & lfAskForSteps) != 0);
    // The extra line break separates the section from what follows it.
    const std::string rendered = section.Render() + "\r\n";
    // After the general sections and the custom section, which the general
    // text covers.
    reportText.insert(std::min(generalText.size(), reportText.size()), rendered);
    generalText += rendered;
}
