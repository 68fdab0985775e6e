// ScreenBench: what a report's screenshot costs: the capture of a 1024 x 768
// window (text, lines and colour fields, as a program's window shows) and its
// save as an indexed PNG.
#include "report/dialogs/ScreenCapture.h"

#include "bench/BenchClock.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// On WM_PAINT, draws a varied 1024 x 768 picture of colour bands, text and crossing lines, so the
// capture and the PNG have real content to handle. Every other message goes to DefWindowProcA.
LRESULT CALLBACK BusyWindowProc(HWND wnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != WM_PAINT)
        return DefWindowProcA(wnd, message, wParam, lParam);
    TPaintDC paint(wnd);
    const HDC dc = paint.Get();
    for (int band = 0; band < 16; ++band) {
        // Bands are 48 pixels high, so 16 of them cover exactly 768 rows.
        const RECT r{0, band * 48, 1024, band * 48 + 48};
        // Colours step with each band. For example, band 0 is RGB(0, 200, 255) and band 15 is
        // RGB(240, 80, 75).
        const TBrushHandle brush(CreateSolidBrush(RGB(band * 16, 200 - band * 8, 255 - band * 12)));
        FillRect(dc, &r, brush.Get());
    }
    SetBkMode(dc, TRANSPARENT);
    for (int line = 0; line < 60; ++line) {
        const std::string text = "Line " + std::to_string(line) +
                                 ": |00401234|Lumaro.exe|Unit1|TForm1|Button1Click|42[3]|";
        TextOutA(dc, 8 + (line % 3) * 340, line * 12, text.c_str(), static_cast<int>(text.size()));
    }
    // Each line runs from (x, 0) to the mirrored point (1023 - x, 767). The 16 lines all cross
    // near the centre.
    for (int x = 0; x < 1024; x += 64) {
        MoveToEx(dc, x, 0, nullptr);
        LineTo(dc, 1023 - x, 767);
    }
    // Returning 0 after painting marks WM_PAINT as handled.
    return 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main() {
    WNDCLASSA c{};
    c.lpfnWndProc = BusyWindowProc;
    c.hInstance = GetModuleHandleA(nullptr);
    c.lpszClassName = "ScreenBenchWindow";
    RegisterClassA(&c);
    // A topmost popup has no caption or border, so the whole 1024 x 768 area is painted by
    // BusyWindowProc.
    const TWindowHandle window(CreateWindowExA(WS_EX_TOPMOST, c.lpszClassName, "", WS_POPUP, 0, 0,
                                               1024, 768, nullptr, nullptr, c.hInstance, nullptr));
    ShowWindow(window.Get(), SW_SHOW);
    UpdateWindow(window.Get());
    SetForegroundWindow(window.Get());
    // Pumps messages for about 500 ms, so the window is painted and in front before the first
    // capture.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 500;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        Sleep(10);
    }

    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string file = std::string(temp) + "ScreenBench.png";
    TVantorModuleOptions options("C:\\app\\ScreenBench.exe", false);
    options.SetSendFlags(sfAttachScreenshot | sfScreenshotActiveWindow);
    HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
    std::vector<double> capture, save;
    int width = 0, height = 0;
    // With 11 runs, the medians are index 5 of each sorted list.
    for (int run = 0; run < 11; ++run) {
        // A new capture object each run, so no run starts from the previous picture.
        TScreenCapture shot;
        double t = Now();
        if (!shot.Capture(options, window.Get(), arrow)) {
            std::printf("no capture\n");
            return 1;
        }
        capture.push_back(Now() - t);
        t = Now();
        // Each run overwrites the same file. The size reported is that of the last run's file.
        if (!shot.SaveAsPng(file)) {
            std::printf("no file\n");
            return 1;
        }
        save.push_back(Now() - t);
        width = shot.Width();
        height = shot.Height();
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // Only nFileSizeLow is printed, which holds the whole size for any file under 4 GiB.
    GetFileAttributesExA(file.c_str(), GetFileExInfoStandard, &data);
    std::printf("screenshot of %d x %d: capture %.1f ms, save as PNG %.1f ms "
                "(medians of 11), %lu bytes\n",
                width, height, Median(capture) * 1e3, Median(save) * 1e3, data.nFileSizeLow);
    DeleteFileA(file.c_str());
    return 0;
}
