/*
 * Test helpers: one counts live GDI objects by probing handle values, and the other runs the
 * application's message loop for a given time.
 */
#include "tests/win32/GdiProbe.h"

#include "framework/Forms.h"

int CountLiveGdiObjects() {
    int count = 0;
    for (ULONG_PTR index = 1; index < 0x10000; ++index)
        if (GetObjectType(reinterpret_cast<HGDIOBJ>(index)) != 0)
            ++count;
    return count;
}

void PumpMessages(DWORD milliseconds) {
    DWORD start = GetTickCount();
    do {
        Application->ProcessMessages();
        // Waits at most 10 ms for new input, so an idle queue does not spin.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (GetTickCount() - start < milliseconds);
}
