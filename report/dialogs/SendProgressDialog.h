// The small window that shows how far a delivery has got. It runs in a thread
// of its own, so that it keeps answering while the sending thread waits on
// the network; the sender drives it by messages (TSendProgress). Win32.
#pragma once

#include "framework/WinHandles.h"
#include "report/config/VantorLogOptions.h"

#include <atomic>
#include <memory>

#include <windows.h>

class TSendProgressDialog {
public:
    using TCreateThread = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE,
                                          LPVOID, DWORD, LPDWORD);

    // Shows the dialog when ShowSendProgress is set, a mail or web method is
    // chosen and the program can show windows; returns once the dialog has
    // the focus, its thread has ended, or a short wait has passed. The thread
    // is started through create, so the library can keep it out of the
    // program's threads.
    TSendProgressDialog(const TVantorModuleOptions& options, bool windowed, TCreateThread create);
    // Closes the dialog and waits for its thread.
    ~TSendProgressDialog();
    TSendProgressDialog(const TSendProgressDialog&) = delete;
    TSendProgressDialog& operator=(const TSendProgressDialog&) = delete;

    // The dialog while it exists, else null.
    HWND Window() const;
    void Close();

    struct TShared; // what the dialog's thread and this object share

private:
    std::shared_ptr<TShared> shared_;
    TKernelHandle thread_;
};
