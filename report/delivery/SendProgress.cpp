/*
 * Forwards status text, bar position and the close request to the progress dialog by window
 * message, looking the window up again at each call; SetCounter only stores the prefix that later
 * Status calls put before their text.
 */
#include "report/delivery/SendProgress.h"

#include <commctrl.h>

namespace {

const int kStatusItem = 100;
const int kProgressItem = 101;
const UINT kCloseMessage = WM_USER + 1234;
// A dialog that stops answering cannot hold the sender.
const UINT kAnswerWait = 5000;

void SendToDialog(HWND window, UINT message, WPARAM w, LPARAM l) {
    DWORD_PTR result = 0;
    // SMTO_ABORTIFHUNG gives up at once on a hung dialog; the result is not looked at.
    SendMessageTimeoutA(window, message, w, l, SMTO_ABORTIFHUNG, kAnswerWait, &result);
}

} // namespace

void TSendProgress::SetCounter(const std::string& caption, int current, int total) {
    prefix_ = caption + " " + std::to_string(current) + "/" + std::to_string(total) + ": ";
}

void TSendProgress::Status(const std::string& text) {
    const std::string line = prefix_ + text;
    if (HWND window = Window())
        SendToDialog(GetDlgItem(window, kStatusItem), WM_SETTEXT, 0,
                     reinterpret_cast<LPARAM>(line.c_str()));
}

void TSendProgress::Position(int percent) {
    if (HWND window = Window())
        SendToDialog(GetDlgItem(window, kProgressItem), PBM_SETPOS, static_cast<WPARAM>(percent),
                     0);
}

void TSendProgress::Close() {
    if (HWND window = Window())
        SendToDialog(window, kCloseMessage, 0, 0);
}
