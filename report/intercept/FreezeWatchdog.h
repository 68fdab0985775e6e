// The freeze watchdog: a thread that asks the application's main window for an
// answer, and when none comes for FreezeSeconds reports the main thread as if
// it had raised an EFrozenApplication where it hangs.
#pragma once

#include "framework/SysUtils.h"

#include <windows.h>

#include <cstdint>
#include <string>

// What a frozen program is reported as; its message is FreezeText.
class EFrozenApplication : public Exception {
public:
    using Exception::Exception;
};

// The loop's constants, in milliseconds.
constexpr DWORD kFreezePollTimeout = 50;    // one null message may take this long
constexpr int kFreezePausesAfterAnswer = 5; // pauses of kFreezePollTimeout after an answer
constexpr DWORD kFreezeWindowRetry = 50;    // until the main window exists

// FreezeSeconds as the watchdog uses it: less than one second is one second.
uint32_t FreezeTimeoutMilliseconds(int32_t freezeSeconds);

// Start (when the library's own options have both Enabled and FreezeCheck on,
// outside design-time mode, and none runs yet) and stop the watchdog. Both may
// be called from any thread, also from an event of a freeze report.
void StartFreezeWatchdog();
void StopFreezeWatchdog();
bool FreezeWatchdogRunning();

// Puts the report on the clipboard for a report whose failing thread is held:
// the clipboard tells its previous owner first, and that may be a window of
// the held thread, which answers only once the report is over. So the copy is
// made from a thread of its own, waited for a short while only, and finishes
// once the held thread answers.
void CopyToClipboardUnwaited(const std::string& text);
