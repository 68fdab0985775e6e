#include "report/delivery/SendProgress.h"

#include <commctrl.h>

namespace {

const int kStatusItem = 100;
const int kProgressItem = 101;
const UINT kCloseMessage = WM_USER + 1234;

} // namespace

void TSendProgress::SetCounter(const std::string& caption, int current, int total) {
    prefix_ = caption + " " + std::to_string(current) + "/" + std::to_string(total) + ": ";
}

void TSendProgress::Status(const std::string& text) {
    if (dialog_)
        SetDlgItemTextA(dialog_, kStatusItem, (prefix_ + text).c_str());
}

void TSendProgress::Position(int percent) {
    if (dialog_)
        SendDlgItemMessageA(dialog_, kProgressItem, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void TSendProgress::Close() {
    if (dialog_)
        SendMessageA(dialog_, kCloseMessage, 0, 0);
}
