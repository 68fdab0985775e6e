/*
 * Takes a screenshot into a memory bitmap and writes it out as a PNG. Capture copies the
 * foreground window, or the monitor under it, into a bitmap selected into a memory context, then
 * draws a double red frame round the focus window and draws the cursor. Only on full success does
 * it move the bitmap, palette, context and size into the members. SaveAsPng swaps the context's
 * original bitmap back in, has GetDIBits turn the picture into 8-bit palette indexes, and streams
 * them through WritePng into a file.
 */
#include "report/dialogs/ScreenCapture.h"

#include "framework/SysUtils.h"
#include "report/dialogs/PngWriter.h"

#include <algorithm>
#include <vector>

namespace {

using TMonitorFromWindow = HMONITOR(WINAPI*)(HWND, DWORD);
using TGetMonitorInfo = BOOL(WINAPI*)(HMONITOR, LPMONITORINFO);

// Looked up by name at run time, so the code still loads where user32 lacks the routine; null when
// the module or the routine is missing.
template <class F> F User32Routine(const char* name) {
    HMODULE user32 = GetModuleHandleA("user32.dll");
    return user32 ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name)))
                  : nullptr;
}

// The rectangle of the monitor nearest to the window; false on systems without
// the monitor interface (looked up, since older ones lack it).
bool MonitorRect(HWND window, RECT& rect) {
    const auto monitorFromWindow = User32Routine<TMonitorFromWindow>("MonitorFromWindow");
    const auto getMonitorInfo = User32Routine<TGetMonitorInfo>("GetMonitorInfoA");
    if (!monitorFromWindow || !getMonitorInfo)
        return false;
    // MONITOR_DEFAULTTONEAREST gives a monitor even for a window that lies off every screen.
    HMONITOR monitor = monitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!monitor || !getMonitorInfo(monitor, &info))
        return false;
    rect = info.rcMonitor;
    return true;
}

// Laid out as a LOGPALETTE with room for 256 entries: the palette version and the count come
// first, as CreatePalette expects.
struct TSystemPalette {
    WORD Version = 0x300;
    WORD Count = 256;
    PALETTEENTRY Entries[256] = {};
};

} // namespace

bool TScreenCapture::Capture(const TVantorModuleOptions& options, HWND focusWindow,
                             HCURSOR cursor) {
    // Drops any earlier capture first, so a call that fails leaves no capture rather than the old
    // one.
    Release();
    // Without a foreground window (none has the input) the screen is taken.
    const HWND foreground = GetForegroundWindow();
    HWND source = nullptr;
    RECT area{};
    // Falls back to the screen also when the foreground window's rectangle cannot be read.
    if ((options.SendFlags() & sfScreenshotActiveWindow) && foreground &&
        GetWindowRect(foreground, &area)) {
        source = foreground;
    } else {
        source = GetDesktopWindow();
        if (!GetWindowRect(source, &area))
            return false;
        RECT monitor;
        // The desktop window spans all monitors; narrowing to the foreground window's monitor
        // keeps one screen. With no foreground window the whole desktop stays.
        if (foreground && MonitorRect(foreground, monitor))
            area = monitor;
    }
    RECT sourceRect{};
    // The source's own rectangle turns the area into coordinates of the source's context for the
    // BitBlt. For a desktop at 0 and a monitor at x = 1920, the copy starts at 1920.
    GetWindowRect(source, &sourceRect);
    // At least 1 by 1, so an empty rectangle still yields a bitmap.
    const int width = std::max<LONG>(area.right - area.left, 1);
    const int height = std::max<LONG>(area.bottom - area.top, 1);
    // Rounded up to a multiple of 4, the row alignment of 8-bit DIBs: width 1021 gives stride
    // 1024.
    const size_t stride = (static_cast<size_t>(width) + 3) & ~size_t{3};

    // The screen context is needed only for the copy: held across the dialog, it
    // could outlive its window.
    TWindowDC screen(source, true);
    if (!screen.Get())
        return false;
    TBitmapHandle bitmap(CreateCompatibleBitmap(screen.Get(), static_cast<int>(stride), height));
    TPaletteHandle palette;
    TMemoryDC memory(CreateCompatibleDC(screen.Get()));
    if (!bitmap || !memory)
        return false;
    const HGDIOBJ contextBitmap = SelectObject(memory.Get(), bitmap.Get());
    // The context's original bitmap is kept so it can be swapped back before ours is read or
    // freed; NULL or HGDI_ERROR means the selection failed.
    if (!contextBitmap || contextBitmap == HGDI_ERROR)
        return false;
    // On palette displays the system palette is copied into the memory context before the copy is
    // made.
    if (GetDeviceCaps(screen.Get(), RASTERCAPS) & RC_PALETTE) {
        TSystemPalette entries;
        GetSystemPaletteEntries(screen.Get(), 0, 256, entries.Entries);
        palette.Reset(CreatePalette(reinterpret_cast<LOGPALETTE*>(&entries)));
        if (palette)
            SelectPalette(memory.Get(), palette.Get(), FALSE);
    }
    // A copy that fails would be a black picture passed off as the screen.
    if (!BitBlt(memory.Get(), 0, 0, width, height, screen.Get(), area.left - sourceRect.left,
                area.top - sourceRect.top, SRCCOPY))
        return false;

    RECT focus;
    if (focusWindow && GetWindowRect(focusWindow, &focus)) {
        // Window rectangles are in screen coordinates; shifting by the area's corner puts them
        // into the bitmap's.
        OffsetRect(&focus, -area.left, -area.top);
        TBrushHandle red(CreateSolidBrush(RGB(255, 0, 0)));
        FrameRect(memory.Get(), &focus, red.Get());
        // A second frame one pixel inside makes the border two pixels wide.
        InflateRect(&focus, -1, -1);
        FrameRect(memory.Get(), &focus, red.Get());
    }
    POINT at;
    ICONINFO info{};
    if (cursor && GetCursorPos(&at) && GetIconInfo(cursor, &info)) {
        // GetIconInfo makes copies of the cursor's pictures, ours to delete.
        const TBitmapHandle mask(info.hbmMask), colour(info.hbmColor);
        // Drawn at 32 by 32 with the hotspot on the cursor's current position.
        DrawIconEx(memory.Get(), at.x - area.left - static_cast<int>(info.xHotspot),
                   at.y - area.top - static_cast<int>(info.yHotspot), cursor, 32, 32, 0, nullptr,
                   DI_NORMAL);
    }

    // Only now does the object take the resources; every early return above lets the local handles
    // free them instead.
    bitmap_ = std::move(bitmap);
    palette_ = std::move(palette);
    memoryDC_ = std::move(memory);
    contextBitmap_ = contextBitmap;
    width_ = width;
    height_ = height;
    stride_ = stride;
    origin_ = {area.left, area.top};
    return true;
}

bool TScreenCapture::SaveAsPng(const std::string& fileName) {
    if (fileName.empty() || !Captured())
        return false;
    try {
        struct {
            BITMAPINFOHEADER Header;
            RGBQUAD Colours[256];
        } info{};
        info.Header.biSize = sizeof info.Header;
        info.Header.biWidth = width_;
        info.Header.biHeight = height_; // bottom-up
        info.Header.biPlanes = 1;
        // Asking for 8 bits with BI_RGB makes GetDIBits convert the pixels to indexes and fill
        // Colours with the table it used.
        info.Header.biBitCount = 8;
        info.Header.biCompression = BI_RGB;
        // stride_ bytes per row matches the 4-byte row alignment GetDIBits uses for 8-bit rows.
        std::vector<uint8_t> bits(stride_ * static_cast<size_t>(height_));
        int lines;
        {
            // GetDIBits wants the bitmap selected into no context.
            TSelection apart(memoryDC_.Get(), contextBitmap_);
            lines = GetDIBits(memoryDC_.Get(), bitmap_.Get(), 0, static_cast<UINT>(height_),
                              bits.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
        }
        // Fewer lines than the height means the read failed or stopped short.
        if (lines != height_)
            return false;
        TPngPalette palette;
        for (size_t i = 0; i < 256; ++i)
            palette[i] = {info.Colours[i].rgbRed, info.Colours[i].rgbGreen,
                          info.Colours[i].rgbBlue};

        // CREATE_ALWAYS replaces an earlier file of the same name; share mode 0 keeps others out
        // while it is being written.
        TFileHandle file(CreateFileA(fileName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
            return false;
        try {
            WritePng(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_), stride_,
                     bits.data(), palette, [&](const uint8_t* data, size_t length) {
                         DWORD written = 0;
                         // A short write counts as a failure; raising it stops WritePng, and the
                         // catch below removes the file.
                         if (!WriteFile(file.Get(), data, static_cast<DWORD>(length), &written,
                                        nullptr) ||
                             written != length)
                             throw Exception("The screenshot " + fileName + " cannot be written.");
                     });
        } catch (...) {
            // Half a picture would still be attached.
            file.Reset();
            DeleteFileA(fileName.c_str());
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void TScreenCapture::Release() {
    memoryDC_.Reset(); // first: what is selected into it can be deleted only then
    bitmap_.Reset();
    palette_.Reset();
    // Back to the empty state that Captured() reports as false; a second call finds nothing to
    // free.
    contextBitmap_ = nullptr;
    width_ = height_ = 0;
    stride_ = 0;
    origin_ = {};
}
