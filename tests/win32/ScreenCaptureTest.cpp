// The screenshot on a real screen (Xvfb): the foreground window or its monitor,
// the focus frame and the cursor, saved and read back with the tests' own PNG
// reader; nothing of the capture outlives it.
#include "report/dialogs/ScreenCapture.h"

#include "tests/host/PngReader.h"
#include "tests/win32/ColourWindows.h"
#include "tests/win32/GdiProbe.h"
#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// The windows are painted in exactly these colours, and each probe compares a PNG pixel with them
// for equality.
constexpr TPngRgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 255, 0};

// A blue window at (100, 80), 301 pixels wide (not a multiple of 4), with a green
// child at (40, 30) in it that has the focus.
class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDirectoryA(folder_.c_str(), nullptr);
        window_ = ColourWindow(nullptr, 100, 80, 301, 203, RGB(0, 0, 255));
        child_ = ColourWindow(window_.Get(), 40, 30, 120, 70, RGB(0, 255, 0));
        // The foreground window and the focus are set before painting so the capture can frame the
        // focused child, and the asserts stop the fixture if either was refused.
        SetForegroundWindow(window_.Get());
        SetFocus(child_.Get());
        LetWindowsPaint(200);
        ASSERT_EQ(GetForegroundWindow(), window_.Get());
        ASSERT_EQ(GetFocus(), child_.Get());
    }

    const TVantorModuleOptions& Options(uint16_t sendFlags) {
        // options_ is a single object, so each call overwrites its send flags, and the returned
        // reference shows only the latest call's flags.
        options_.SetSendFlags(sendFlags);
        return options_;
    }

    // Captures, saves and reads the file back.
    TReadPng Shot(uint16_t sendFlags, HWND focus, HCURSOR cursor, POINT* origin = nullptr) {
        TScreenCapture capture;
        // EXPECT rather than ASSERT lets this helper return a value, so a failed capture still
        // goes on to the save and the read.
        EXPECT_TRUE(capture.Capture(Options(sendFlags), focus, cursor));
        if (origin)
            *origin = capture.Origin();
        const std::string file = folder_ + "shot.png";
        // The old shot is deleted first, so reading back cannot pick up a previous picture when
        // the save fails.
        DeleteFileA(file.c_str());
        EXPECT_TRUE(capture.SaveAsPng(file));
        return ReadPng(Read(file));
    }

    static std::string Read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The trailing backslash lets file names be appended directly.
    const std::string folder_ = TempFolder() + "screen-capture\\";
    TVantorModuleOptions options_{"C:\\app\\Lumaro.exe", false};
    TWindowHandle window_, child_;
};

// The focus frame's two rings in red, then the child's own colour, seen from
// each corner of the child at (x, y) in the picture.
void ExpectFramedChild(const TReadPng& png, int x, int y) {
    // The child is 120 by 70 pixels, so its last column and row are x + 119 and y + 69.
    const int right = x + 119, bottom = y + 69;
    struct Probe {
        int x, y;
        TPngRgb colour;
        const char* what;
    };
    // From each corner the pixels run outline red, one-in red, then the child's green, while one
    // pixel outside is the parent's blue.
    const Probe probes[] = {
        {x, y, kRed, "outline, top left"},
        {x + 1, y + 1, kRed, "one inside, top left"},
        {x + 2, y + 2, kGreen, "the child, top left"},
        {x - 1, y - 1, kBlue, "outside, top left"},
        {right, bottom, kRed, "outline, bottom right"},
        {right - 1, bottom - 1, kRed, "one inside, bottom right"},
        {right - 2, bottom - 2, kGreen, "the child, bottom right"},
        {right + 1, bottom + 1, kBlue, "outside, bottom right"},
        {x + 60, y, kRed, "outline, top"},
        {x + 60, bottom - 1, kRed, "one inside, bottom"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.Colour(static_cast<uint32_t>(p.x), static_cast<uint32_t>(p.y)), p.colour)
            << p.what << " at " << p.x << "," << p.y;
}

} // namespace

TEST_F(ScreenCapture, TheActiveWindowIsTakenWholeWithTheFocusFramed) {
    POINT origin;
    // The window sits at (100, 80) and is 301 by 203, so the origin is its top left corner and the
    // image has its size.
    const TReadPng png = Shot(sfScreenshotActiveWindow, child_.Get(), nullptr, &origin);
    EXPECT_EQ(origin.x, 100);
    EXPECT_EQ(origin.y, 80);
    ASSERT_EQ(png.Width, 301u);
    ASSERT_EQ(png.Height, 203u);
    ExpectFramedChild(png, 40, 30);
    // A width of 301 gives rows that are not a multiple of 4 bytes, so the last pixel checks that
    // every row is read at its own length.
    EXPECT_EQ(png.Colour(300, 202), kBlue) << "the last pixel of the last row";
}

TEST_F(ScreenCapture, WithoutTheActiveWindowTheForegroundWindowsMonitorIsTaken) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(
        GetMonitorInfoA(MonitorFromWindow(window_.Get(), MONITOR_DEFAULTTONEAREST), &monitor));
    POINT origin;
    const TReadPng png = Shot(0, child_.Get(), nullptr, &origin);
    // With no screenshot flag, the monitor nearest the window is taken, and the origin is that
    // monitor's top left corner.
    EXPECT_EQ(origin.x, monitor.rcMonitor.left);
    EXPECT_EQ(origin.y, monitor.rcMonitor.top);
    ASSERT_EQ(png.Width, static_cast<uint32_t>(monitor.rcMonitor.right - monitor.rcMonitor.left));
    ASSERT_EQ(png.Height, static_cast<uint32_t>(monitor.rcMonitor.bottom - monitor.rcMonitor.top));
    // The child is at 100 + 40 = 140 and 80 + 30 = 110 on screen, and subtracting the monitor's
    // origin places it in the picture.
    ExpectFramedChild(png, 140 - origin.x, 110 - origin.y);
}

TEST_F(ScreenCapture, TheCursorIsDrawnWhereItPointsLessItsHotSpot) {
    HCURSOR arrow = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(arrow, &info));
    // GetIconInfo creates the mask and colour bitmaps and leaves them to the caller, so they are
    // held here for the length of the test.
    const TBitmapHandle mask(info.hbmMask), colour(info.hbmColor);
    // The cursor is placed at (250, 120) inside the window, which sits at (100, 80).
    ASSERT_TRUE(SetCursorPos(100 + 250, 80 + 120));
    // The two shots differ only in the cursor passed, so any pixel that differs must have been
    // drawn by the arrow.
    const TReadPng plain = Shot(sfScreenshotActiveWindow, nullptr, nullptr);
    const TReadPng pointed = Shot(sfScreenshotActiveWindow, nullptr, arrow);
    // With a hot spot at (0, 0), the arrow's box starts at (250, 120). A larger hot spot moves the
    // box up and left by that amount.
    const int left = 250 - static_cast<int>(info.xHotspot);
    const int top = 120 - static_cast<int>(info.yHotspot);
    int changed = 0;
    for (uint32_t y = 0; y < plain.Height; ++y)
        for (uint32_t x = 0; x < plain.Width; ++x)
            if (plain.Colour(x, y) != pointed.Colour(x, y)) {
                ++changed;
                EXPECT_TRUE(int(x) >= left && int(x) < left + 32 && int(y) >= top &&
                            int(y) < top + 32)
                    << "a pixel outside the cursor's 32 x 32 changed at " << x << "," << y;
            }
    // Requiring more than 20 changed pixels rules out a cursor that was never drawn.
    EXPECT_GT(changed, 20) << "the arrow is drawn";
}

TEST_F(ScreenCapture, AZeroWidthWindowGivesAOnePixelWideImage) {
    const TWindowHandle thin = ColourWindow(nullptr, 600, 300, 0, 40, RGB(255, 255, 255));
    SetForegroundWindow(thin.Get());
    ASSERT_EQ(GetForegroundWindow(), thin.Get());
    const TReadPng png = Shot(sfScreenshotActiveWindow, nullptr, nullptr);
    // A window of zero width is widened to one pixel, and its height of 40 is kept.
    EXPECT_EQ(png.Width, 1u);
    EXPECT_EQ(png.Height, 40u);
    EXPECT_EQ(png.Rows.size(), 40u);
}

TEST_F(ScreenCapture, WhatCannotBeSavedLeavesNoFileAndRaisesNothing) {
    TScreenCapture capture;
    // Before any capture, saving fails and creates no file.
    EXPECT_FALSE(capture.SaveAsPng(folder_ + "nothing-captured.png"));
    EXPECT_EQ(GetFileAttributesA((folder_ + "nothing-captured.png").c_str()),
              INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(capture.Capture(Options(sfScreenshotActiveWindow), child_.Get(), nullptr));
    // An empty path, a missing folder and a folder itself each cannot be written, so each save
    // fails.
    EXPECT_FALSE(capture.SaveAsPng(""));
    EXPECT_FALSE(capture.SaveAsPng(folder_ + "no-such-folder\\shot.png"));
    EXPECT_FALSE(capture.SaveAsPng(folder_)) << "a folder";

    // A file another program holds stays as it was.
    const std::string held = folder_ + "held.png";
    std::ofstream(held, std::ios::binary) << "not a picture";
    {
        // Opening with share mode 0 denies every other opener until the handle closes at the end
        // of the block.
        const TFileHandle other(
            CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(other);
        EXPECT_FALSE(capture.SaveAsPng(held));
    }
    // The unchanged contents show that the failed save did not truncate the held file.
    EXPECT_EQ(Read(held), "not a picture");

    EXPECT_TRUE(capture.SaveAsPng(folder_ + "after.png")) << "the capture is still there";
    capture.Release();
    // A second Release finds nothing to release.
    capture.Release();
    EXPECT_FALSE(capture.Captured());
    EXPECT_FALSE(capture.SaveAsPng(folder_ + "released.png"));
    EXPECT_EQ(GetFileAttributesA((folder_ + "released.png").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(ScreenCapture, FiftyCapturesLeaveNoGraphicsObjectBehind) {
    HCURSOR arrow = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    const std::string file = folder_ + "cycle.png";
    // Odd i takes the active window and even i takes the monitor. Every third cycle captures over
    // the first capture, and every fourth cycle leaves the release to the destructor.
    auto cycle = [&](int i) {
        TScreenCapture capture;
        ASSERT_TRUE(
            capture.Capture(Options(i % 2 ? sfScreenshotActiveWindow : 0), child_.Get(), arrow));
        ASSERT_TRUE(capture.SaveAsPng(file));
        if (i % 3 == 0) {
            ASSERT_TRUE(capture.Capture(Options(0), nullptr, arrow)) << "a capture replaced";
        }
        if (i % 4 != 0)
            capture.Release(); // else the destructor's
    };
    // One cycle runs before counting, so objects the system makes once for the screen are not
    // counted as left behind.
    cycle(0); // whatever the system makes once for the screen
    const long held = GdiObjectsHeld();
    const int live = CountLiveGdiObjects();
    for (int i = 0; i < 50; ++i)
        cycle(i);
    // Both the system's count and the probe's count of live objects must return to where they
    // stood after the first cycle.
    EXPECT_EQ(GdiObjectsHeld(), held);
    EXPECT_EQ(CountLiveGdiObjects(), live);
}
