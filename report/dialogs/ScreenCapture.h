// The screenshot of a report: the screen of the foreground window's monitor, or
// that window alone, with a red frame round the window that had the focus and
// the mouse cursor drawn in; held until it is saved as a PNG or released. The
// handling flow owns one for the report in progress. Win32.
#pragma once

#include "framework/WinHandles.h"
#include "report/config/VantorLogOptions.h"

#include <windows.h>

#include <cstddef>
#include <string>

class TScreenCapture {
public:
    TScreenCapture() = default;
    ~TScreenCapture() { Release(); }
    TScreenCapture(const TScreenCapture&) = delete;
    TScreenCapture& operator=(const TScreenCapture&) = delete;

    // Captures the foreground window when the options say sfScreenshotActiveWindow
    // (and there is one), else the monitor that holds it; frames the focus window
    // and draws the cursor, either of which may be null. Replaces an earlier
    // capture; false when nothing could be captured.
    bool Capture(const TVantorModuleOptions& options, HWND focusWindow, HCURSOR cursor);
    // Writes the capture as an 8-bit indexed PNG, the system reducing the colours.
    // Nothing for an empty name or without a capture. Raises nothing: a file that
    // cannot be written whole is removed, and the answer is false.
    bool SaveAsPng(const std::string& fileName);
    // Frees the capture; once more does nothing.
    void Release();

    bool Captured() const { return static_cast<bool>(bitmap_); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The captured area's top-left corner on the screen.
    POINT Origin() const { return origin_; }

private:
    // The context last, so that it goes first: an object selected into a live
    // context cannot be deleted.
    TBitmapHandle bitmap_;
    TPaletteHandle palette_;
    TMemoryDC memoryDC_;
    HGDIOBJ contextBitmap_ = nullptr; // the context's own, swapped in to read ours
    int width_ = 0, height_ = 0;
    size_t stride_ = 0;
    POINT origin_{};
};
