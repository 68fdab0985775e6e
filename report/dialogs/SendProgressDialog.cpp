/*
 * Shows a progress dialog on a thread of its own and lets the owning object close it from the
 * sending thread. The constructor copies the title and flags into a shared block and hands the new
 * thread a heap-allocated shared_ptr to it. It then waits until the dialog has the focus, the
 * thread has ended, or two seconds have passed. ProgressProc keeps the block's address in
 * DWLP_USER, publishes the window handle at WM_INITDIALOG and clears it at WM_DESTROY. Close sets
 * CloseRequested before it looks for the window, so a close that comes before the window exists
 * still ends the dialog during WM_INITDIALOG.
 */
#include "report/dialogs/SendProgressDialog.h"

#include "report/config/VantorLogOptionsEx.h"
#include "report/dialogs/ExceptionDialog.h"
#include "report/intercept/InternalErrorLog.h"

#include <commctrl.h>

namespace {

// Control identifiers in the dialog resource: the status text is given the message font, and the
// progress bar a range of 0 to 100.
enum : int { idStatus = 100, idProgress = 101 };
// A private message that ends the dialog on its own thread; Close sends or posts it.
const UINT kCloseMessage = WM_USER + 1234;
// The index of the dialog's title in the options' texts.
const int kTitleText = 75;
// A dialog that never gets the focus holds the sender no longer than this.
const DWORD kReadyWait = 2000;

} // namespace

// Copies of what the dialog shows: its thread may outlive the options.
struct TSendProgressDialog::TShared {
    uint8_t DialogFlags = 0;
    std::string Title;
    // Written by the dialog's thread and read by Window and Close on the sending thread.
    std::atomic<HWND> Window{nullptr};
    // Set on WM_SETFOCUS and again when the thread finishes; it ends the constructor's wait.
    std::atomic<bool> Ready{false};
    // Asked to close before its window existed: it closes as soon as it does.
    std::atomic<bool> CloseRequested{false};
    // Built at WM_INITDIALOG and released on the dialog's thread once the dialog has ended.
    TDialogFonts Fonts;
    TDialogTimers Timers;
};

namespace {

using TShared = TSendProgressDialog::TShared;

INT_PTR CALLBACK ProgressProc(HWND wnd, UINT message, WPARAM w, LPARAM l) {
    try {
        if (message == WM_INITDIALOG) {
            // Stored first: every later message reads the block back from here, and messages that
            // come before this one find null and return FALSE.
            SetWindowLongPtrA(wnd, DWLP_USER, l);
            auto* shared = reinterpret_cast<TShared*>(l);
            const uint8_t flags = shared->DialogFlags;
            if (!(flags & dfOwnLook))
                SetWindowLongPtrA(wnd, GWL_EXSTYLE,
                                  GetWindowLongPtrA(wnd, GWL_EXSTYLE) & ~WS_EX_TOOLWINDOW);
            if (flags & dfStayOnTop)
                SetWindowPos(wnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            shared->Fonts = MakeDialogFonts();
            // Published before CloseRequested is checked, so either Close sees the window and
            // messages it, or this check sees the flag.
            shared->Window = wnd;
            SetWindowTextA(wnd, shared->Title.c_str());
            SendDlgItemMessageA(wnd, idStatus, WM_SETFONT,
                                reinterpret_cast<WPARAM>(shared->Fonts.Message.Get()), FALSE);
            SendDlgItemMessageA(wnd, idProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
            if (shared->CloseRequested) {
                EndDialog(wnd, 0);
                return TRUE;
            }
            // Timers and the open mark are set only for a dialog that stays; WM_DESTROY undoes
            // both.
            shared->Timers.Start(wnd, 0);
            SetSendDialogOpen(true);
            SetForegroundWindow(wnd);
            return TRUE;
        }
        auto* shared = reinterpret_cast<TShared*>(GetWindowLongPtrA(wnd, DWLP_USER));
        if (!shared)
            return FALSE;
        switch (message) {
        case WM_SETFOCUS:
            shared->Ready = true;
            return FALSE;
        case kCloseMessage:
            EndDialog(wnd, 0);
            return TRUE;
        case WM_TIMER:
            return shared->Timers.OnTimer(w, (shared->DialogFlags & dfStayOnTop) != 0) ? TRUE
                                                                                       : FALSE;
        case WM_NCPAINT:
        case WM_NCACTIVATE: {
            if (!(shared->DialogFlags & dfOwnLook))
                return FALSE;
            TOwnFrameLook look;
            // For WM_NCACTIVATE, w carries the new active state; WM_NCPAINT has to ask which
            // window is active.
            look.Active = message == WM_NCACTIVATE ? w != FALSE : GetActiveWindow() == wnd;
            look.Title = shared->Title;
            look.TitleFont = shared->Fonts.Title.Get();
            PaintOwnFrameOf(wnd, look);
            if (message == WM_NCACTIVATE)
                SetWindowLongPtrA(wnd, DWLP_MSGRESULT, TRUE);
            return TRUE;
        }
        case WM_DESTROY:
            shared->Timers.Stop();
            // Nobody sends to a window that is gone.
            shared->Window = nullptr;
            SetSendDialogOpen(false);
            return FALSE;
        }
        return FALSE;
    } catch (...) {
        // No exception is let out through the system's callback; a throwing message counts as
        // unhandled.
        return FALSE;
    }
}

DWORD WINAPI DialogThread(LPVOID parameter) {
    // The thread keeps what it uses alive until its dialog has ended.
    std::shared_ptr<TShared> shared(*static_cast<std::shared_ptr<TShared>*>(parameter));
    delete static_cast<std::shared_ptr<TShared>*>(parameter);
    try {
        DialogBoxParamA(LibraryModule(), "VL_SERVER", nullptr, ProgressProc,
                        reinterpret_cast<LPARAM>(shared.get()));
    } catch (...) {
    }
    // Also reached when DialogBoxParamA fails before WM_INITDIALOG, so Ready still stops the
    // constructor's wait.
    shared->Window = nullptr;
    shared->Ready = true;
    shared->Fonts = TDialogFonts();
    return 0;
}

} // namespace

TSendProgressDialog::TSendProgressDialog(const TVantorModuleOptions& options, bool windowed,
                                         TCreateThread create) {
    // For example, with ShowSendProgress set, a window available, no mail method and a web method
    // chosen, the dialog is shown.
    const bool wanted =
        (options.SendFlags() & sfShowSendProgress) && windowed &&
        (options.MailMethod() != TMailMethod::None || options.WebMethod() != TWebMethod::None);
    if (!wanted || !create)
        return;
    shared_ = std::make_shared<TShared>();
    shared_->DialogFlags = options.DialogFlags();
    shared_->Title = options.Text(kTitleText);
    auto* parameter = new std::shared_ptr<TShared>(shared_);
    DWORD id = 0;
    // Started suspended so that its priority is raised before it runs.
    thread_.Reset(create(nullptr, 0, DialogThread, parameter, CREATE_SUSPENDED, &id));
    if (!thread_) {
        // The thread never ran, so nothing else will free its reference.
        delete parameter;
        shared_.reset();
        return;
    }
    SetThreadPriority(thread_.Get(), THREAD_PRIORITY_HIGHEST);
    ResumeThread(thread_.Get());
    // Until the dialog has the focus, its thread has ended, or the wait is over.
    const DWORD start = GetTickCount();
    // The unsigned subtraction stays correct when the tick count wraps; the thread is polled every
    // 50 ms.
    while (!shared_->Ready && GetTickCount() - start < kReadyWait)
        if (WaitForSingleObject(thread_.Get(), 50) == WAIT_OBJECT_0)
            break;
}

TSendProgressDialog::~TSendProgressDialog() {
    Close();
    if (thread_)
        WaitForSingleObject(thread_.Get(), 5000);
}

HWND TSendProgressDialog::Window() const {
    return shared_ ? shared_->Window.load() : nullptr;
}

void TSendProgressDialog::Close() {
    if (!shared_)
        return;
    // Set before Window is read; see WM_INITDIALOG's check.
    shared_->CloseRequested = true;
    if (HWND window = Window()) {
        // A dialog too busy to answer gets the close posted.
        if (!SendMessageTimeoutA(window, kCloseMessage, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr))
            PostMessageA(window, kCloseMessage, 0, 0);
    }
}
