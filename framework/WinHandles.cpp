/*
 * Keeps an atomic count of held graphics objects, changed by the handle owners through CountGdi,
 * and turns system error codes into text.
 */
#include "framework/WinHandles.h"

#include <atomic>

namespace {
std::atomic<long> gdiHeld{0};
}

long GdiObjectsHeld() {
    return gdiHeld.load();
}

void handle_detail::CountGdi(long delta) {
    gdiHeld += delta;
}

std::string SystemErrorText(unsigned long code) {
    char buffer[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, buffer, sizeof buffer, nullptr);
    // System messages end in a line break, which is cut here along with trailing spaces.
    while (length > 0 &&
           (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
        --length;
    if (length == 0)
        return "Error " + std::to_string(code);
    return std::string(buffer, length);
}
