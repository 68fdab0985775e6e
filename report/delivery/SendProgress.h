// The send progress dialog as delivery drives it, from the sending thread: the
// dialog lives in a thread of its own, so everything goes by window messages.
// Each call does nothing while no dialog shows.
#pragma once

#include "report/dialogs/SendProgressDialog.h"

#include <windows.h>

#include <string>

class TSendProgress {
public:
    // A window that stands for the dialog (or none).
    explicit TSendProgress(HWND window = nullptr) : window_(window) {}
    // The dialog, asked for its window at every call: it may come late, and
    // it may be gone.
    explicit TSendProgress(const TSendProgressDialog& dialog) : dialog_(&dialog) {}

    bool Showing() const { return Window() != nullptr; }
    // The counter that prefixes the status: "<caption> <current>/<total>: ".
    void SetCounter(const std::string& caption, int current, int total);
    void Status(const std::string& text);
    void Position(int percent);
    void Close();

private:
    HWND Window() const { return dialog_ ? dialog_->Window() : window_; }

    HWND window_ = nullptr;
    const TSendProgressDialog* dialog_ = nullptr;
    std::string prefix_;
};
