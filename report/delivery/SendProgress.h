// The send progress dialog as delivery drives it, from the sending thread: the
// dialog lives in a thread of its own, so everything goes by window messages.
// Each call does nothing while no dialog shows.
#pragma once

#include <windows.h>

#include <string>

class TSendProgress {
public:
    explicit TSendProgress(HWND dialog = nullptr) : dialog_(dialog) {}

    bool Showing() const { return dialog_ != nullptr; }
    // The counter that prefixes the status: "<caption> <current>/<total>: ".
    void SetCounter(const std::string& caption, int current, int total);
    void Status(const std::string& text);
    void Position(int percent);
    void Close();

private:
    HWND dialog_;
    std::string prefix_;
};
