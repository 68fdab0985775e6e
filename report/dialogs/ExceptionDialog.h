// The exception dialog: the message and the buttons, and on request the
// detailed form with the report's pages (General, Call Stack, Modules, CPU,
// Other). It runs modally on the thread that makes the report. Win32.
#pragma once

#include "framework/WinHandles.h"
#include "report/config/VantorLogOptions.h"
#include "report/content/ReportLayout.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

struct TExceptionDialogInput {
    const TVantorModuleOptions* Options = nullptr;
    std::string Message; // the exception message
    std::string GeneralText;
    std::string CpuText;
    std::string CustomData;
    std::vector<TReportStackRow> StackRows;
    std::vector<TReportThread> Threads;
    uint32_t MainThreadID = 0;
    uint32_t FailingThreadID = 0;
    std::vector<TReportModuleRow> Modules;
    uint32_t HandledCount = 0; // errors handled so far, this one included
    bool Duplicate = false;    // the error is in the log already
    // Asked when the user chose to terminate or restart: false keeps the
    // program running and the dialog comes back.
    std::function<bool()> ConfirmTerminate;
};

struct TExceptionDialogResult {
    bool Shown = false; // the dialog was on the screen
    bool Send = false;
    bool Screenshot = false;
    bool Copy = false;
    bool CloseRequested = false; // terminate (or restart) the program
};

// Loads what the dialog needs from the system (the rich-edit library, the
// common controls) before the report pauses any thread; kept for the process.
void PrepareExceptionDialog();

TExceptionDialogResult ShowExceptionDialog(const TExceptionDialogInput& input);

// The fonts of the library's dialogs, made for one dialog and deleted with it.
struct TDialogFonts {
    TFontHandle Title, Message, Link, Fixed, List;
    std::string FixedFace;
    int Size = 8;
};
TDialogFonts MakeDialogFonts();

// The library's own look of a dialog's frame and caption bar.
struct TOwnFrameLook {
    bool Active = true;
    std::string Title;
    HFONT TitleFont = nullptr;
};
void PaintOwnFrameOf(HWND window, const TOwnFrameLook& look);

// Counts the seconds without input up to the options' DialogCloseSeconds and
// keeps the dialog before the program's own windows that existed before it.
class TDialogTimers {
public:
    void Start(HWND dialog, int closeSeconds);
    void Stop();
    void Input() { count_ = 0; }
    // WM_TIMER: true when it was one of these timers.
    bool OnTimer(WPARAM id, bool onTop);

private:
    HWND dialog_ = nullptr;
    int closeSeconds_ = 0;
    int count_ = 0;
    DWORD lastInput_ = 0;
    std::vector<HWND> programWindows_;
};
