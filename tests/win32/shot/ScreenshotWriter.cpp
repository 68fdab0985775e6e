// Writes a screenshot for readers nobody here wrote: shows a blue window with a
// focused green child, saves the screen of its monitor and prints where the
// focus frame lies in the picture.
//   ScreenshotWriter <file.png>
#include "report/dialogs/ScreenCapture.h"

#include "tests/win32/ColourWindows.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ScreenshotWriter <file.png>\n");
        return 2;
    }
    const TWindowHandle window = ColourWindow(nullptr, 200, 150, 401, 301, RGB(0, 0, 255));
    const TWindowHandle child = ColourWindow(window.Get(), 50, 40, 101, 61, RGB(0, 255, 0));
    SetForegroundWindow(window.Get());
    SetFocus(child.Get());
    LetWindowsPaint(300);

    TVantorModuleOptions options("C:\\app\\ScreenshotWriter.exe", false);
    options.SetSendFlags(sfAttachScreenshot);
    TScreenCapture capture;
    if (!capture.Capture(options, GetFocus(), LoadCursorA(nullptr, IDC_ARROW)) ||
        !capture.SaveAsPng(argv[1])) {
        std::fprintf(stderr, "no screenshot\n");
        return 1;
    }
    RECT focus;
    GetWindowRect(child.Get(), &focus);
    const POINT origin = capture.Origin();
    std::printf("size %d %d\nfocus %ld %ld\n", capture.Width(), capture.Height(),
                focus.left - origin.x, focus.top - origin.y);
    return 0;
}
