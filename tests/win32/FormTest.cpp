/*
 * Tests forms built from stored layouts, the memo's two-way text link, the release of paint and
 * font handles, and how the application routes exceptions, all on real windows. TTestForm gives
 * the layout reader two named fields to fill. Its subclasses differ only in class name, and that
 * name chooses a different layout resource. Tests that set Application->OnException set it back to
 * null at the end, because every test in the process shares Application. PumpMessages runs the
 * message loop, so timers and paints take place during a test.
 */
#include "framework/ExtCtrls.h"
#include "framework/Forms.h"
#include "tests/win32/DialogBoxes.h"
#include "tests/win32/GdiProbe.h"
#include "controls/LmLED.h"
#include "framework/StdCtrls.h"
#include "framework/SysUtils.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class TTestForm : public TForm {
public:
    explicit TTestForm(TComponent* owner) : TForm(owner) {}
    TLmLED* Led = nullptr;
    TMemo* Note = nullptr;

protected:
    // Maps a layout child's name to a field. Only "Led" and "Note" are bound, through AssignField,
    // whose result is passed on. Any other name returns false, so that child exists without a
    // field, as "Extra" does in the first test.
    bool AssignPublishedField(const std::string& name, TComponent* component) override {
        if (name == "Led")
            return AssignField(Led, component, name);
        if (name == "Note")
            return AssignField(Note, component, name);
        return false;
    }
};

class TBadForm : public TTestForm {
public:
    using TTestForm::TTestForm;
};

// Differs from TTestForm only in name. No resource TNOLAYOUTFORM is expected to exist, so loading
// it raises EResNotFound.
class TNoLayoutForm : public TTestForm {
public:
    using TTestForm::TTestForm;
};

// Reads a window's text into a zeroed 256-byte buffer. Longer text is cut to 255 characters, and a
// failed read gives an empty string.
std::string WindowText(HWND wnd) {
    char buffer[256] = {};
    GetWindowTextA(wnd, buffer, sizeof buffer);
    return buffer;
}

} // namespace

TEST(Form, StoredLayoutCreatesChildrenAndFillsFields) {
    auto form = std::make_unique<TTestForm>(nullptr);
    form->InitializeFromLayout();
    EXPECT_EQ(form->Name(), "TestForm");
    EXPECT_EQ(form->Text(), "Test");
    EXPECT_EQ(form->Color(), clWhite);
    EXPECT_EQ(form->Left(), 10);
    EXPECT_EQ(form->Width(), 300);
    // ASSERT ends the test here if the field was not filled, so the dereferences of Led below
    // never run on null.
    ASSERT_NE(form->Led, nullptr);
    EXPECT_EQ(form->Led->Left(), 40);
    EXPECT_EQ(form->Led->Top(), 50);
    EXPECT_EQ(form->Led->Width(), 17) << "unstored properties keep their defaults";
    EXPECT_EQ(form->Led->ColorOn(), 0xFF0000);
    EXPECT_EQ(form->Led->Interval(), 300u);
    EXPECT_EQ(form->Led->Parent(), form.get());
    ASSERT_NE(form->Note, nullptr);
    EXPECT_EQ(form->Note->Lines().Count(), 2);
    EXPECT_EQ(form->Note->Lines()[1], "second");
    // A child without a field still exists, in creation order.
    ASSERT_EQ(form->ComponentCount(), 3);
    // There are three components: Led, Note and the fieldless Extra, kept in the order the layout
    // lists them. FindComponent returns that same object by name.
    EXPECT_EQ(form->Component(2)->Name(), "Extra");
    EXPECT_EQ(form->FindComponent("Extra"), form->Component(2));
    EXPECT_EQ(form->Control(0), form->Led);
}

TEST(Form, LayoutErrorsNameTheProblemAndTheLine) {
    struct Case {
        const char* layout;
        const char* message;
    };
    const Case cases[] = {
        {"object F: TTestForm\n  object X: TNoSuchClass\n  end\nend\n",
         "line 2: class TNoSuchClass not found"},
        {"object F: TTestForm\n  Wobble = 1\nend\n", "line 2: TTestForm has no property Wobble"},
        {"object F: TTestForm\n  object Led: TLmLED\n    Color = 255\n  end\nend\n",
         "line 3: TLmLED has no property Color"},
        {"object F: TTestForm\n  object Led: TMemo\n  end\nend\n",
         "line 2: the component Led does not have the class of its field"},
        {"object F: TTestForm\n  object L: TLmLED\n    object M: TMemo\n    end\n  end\nend\n",
         "line 3: L cannot hold controls"},
        {"object F: TTestForm\n  object L: TLmLED\n    Active = 1\n  end\nend\n",
         "line 3: property Active: True or False expected"},
        {"object F: TTestForm\n  object L: TLmLED\n    Interval = -5\n  end\nend\n",
         "line 3: Interval must not be negative"},
        {"object F: TTestForm\n  Color = clPurpleRain\nend\n",
         "line 2: property Color: unknown colour clPurpleRain"},
    };
    for (const Case& c : cases) {
        auto form = std::make_unique<TTestForm>(nullptr);
        try {
            // ReadLayout on a parsed string skips the resource lookup, so each case checks only
            // the reader's own message.
            form->ReadLayout(ParseFormLayout(c.layout));
            // ADD_FAILURE rather than FAIL, so one layout that is wrongly accepted does not skip
            // the remaining cases.
            ADD_FAILURE() << "accepted: " << c.layout;
        } catch (const EReadError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST(Form, MissingOrMalformedLayoutResourceIsNamed) {
    auto missing = std::make_unique<TNoLayoutForm>(nullptr);
    try {
        missing->InitializeFromLayout();
        // FAIL returns from the test if no exception comes, so the second half runs only after the
        // expected EResNotFound.
        FAIL();
    } catch (const EResNotFound& e) {
        EXPECT_EQ(e.Message(), "Resource TNOLAYOUTFORM not found");
    }
    auto bad = std::make_unique<TBadForm>(nullptr);
    try {
        bad->InitializeFromLayout();
        FAIL();
    } catch (const EReadError& e) {
        // The message starts with the resource name and then carries the same line-numbered text
        // that ReadLayout produces.
        EXPECT_EQ(e.Message(),
                  "Error reading the form layout TBADFORM: line 3: the string is not closed");
    }
}

TEST(Form, ScalingMovesAndSizesChildren) {
    auto form = std::make_unique<TTestForm>(nullptr);
    form->InitializeFromLayout();
    // ScaleBy(120, 96) multiplies positions and sizes by 1.25. Left 40 becomes 50 and the form's
    // Width 300 becomes 375. Top 50 and Width 17 give 62.5 and 21.25, which are left to MulDiv's
    // rounding. The Note's 125 means a stored width of 100.
    form->ScaleBy(120, 96);
    EXPECT_EQ(form->Led->Left(), 50);
    EXPECT_EQ(form->Led->Top(), MulDiv(50, 120, 96));
    EXPECT_EQ(form->Led->Width(), MulDiv(17, 120, 96));
    EXPECT_EQ(form->Note->Width(), 125);
    EXPECT_EQ(form->Width(), 375);
    // PixelsPerInch takes the new numerator, 120.
    EXPECT_EQ(form->PixelsPerInch(), 120);
}

TEST(Memo, LinesAndWindowTextStayEqualBothWays) {
    auto form = std::make_unique<TTestForm>(nullptr);
    form->InitializeFromLayout();
    HWND edit = form->Note->Handle();
    // The edit window joins lines with CR LF, and there is no break after the last line.
    EXPECT_EQ(WindowText(edit), "first\r\nsecond");
    int changes = 0;
    form->Note->Lines().OnChange = [&](TObject*) { ++changes; };
    // The user types at the end.
    SendMessageA(edit, EM_SETSEL, 100, 100);
    // The selection at 100, 100 lies past the 13 characters of text, and the edit control clamps
    // it to the end, so the typed X lands after "second".
    SendMessageA(edit, WM_CHAR, 'X', 0);
    EXPECT_EQ(form->Note->Lines()[1], "secondX");
    // One typed character raises exactly one OnChange from the window side.
    EXPECT_EQ(changes, 1);
    // The program changes the lines.
    form->Note->Lines().OnChange = nullptr;
    // OnChange is cleared first, so the program's Add is checked only for reaching the window.
    form->Note->Lines().Add("third");
    EXPECT_EQ(WindowText(edit), "first\r\nsecondX\r\nthird");
}

namespace {

// A graphic control whose Paint throws EReadError while Fail is set, so a test can make each paint
// of the form raise on demand.
class TFailingPaint : public TGraphicControl {
public:
    using TGraphicControl::TGraphicControl;
    bool Fail = false;

protected:
    void Paint() override {
        if (Fail)
            throw EReadError("paint failed");
    }
};

// Counts the handle values from 1 up to 0xFFFF that GetObjectType reports as device contexts. Only
// the change across repeated paints is checked, not the total.
int LiveDeviceContexts() {
    int count = 0;
    for (ULONG_PTR index = 1; index < 0x10000; ++index)
        if (GetObjectType(reinterpret_cast<HGDIOBJ>(index)) == OBJ_DC)
            ++count;
    return count;
}

} // namespace

TEST(Form, APaintThatRaisesStillReleasesItsDeviceContext) {
    int failures = 0;
    // Each paint exception ends in OnException, so counting the calls shows that all 20 paints
    // raised.
    Application->OnException = [&](TObject*, const std::exception&) { ++failures; };
    TForm form(nullptr);
    form.SetBounds(40, 40, 200, 120);
    auto* control = new TFailingPaint(&form);
    control->SetParent(&form);
    control->SetBounds(10, 10, 50, 50);
    form.Show();
    // Lets the first paint finish before the baseline count is taken.
    PumpMessages(100);
    const int before = LiveDeviceContexts();
    control->Fail = true;
    for (int i = 0; i < 20; ++i) {
        // InvalidateRect followed by UpdateWindow paints at once, so each pass runs one failing
        // Paint before the loop goes on.
        InvalidateRect(form.Handle(), nullptr, FALSE);
        UpdateWindow(form.Handle());
    }
    control->Fail = false;
    // Twenty failures are expected. The check below allows a margin of 5 contexts, well under the
    // 20 that one context kept per failing paint would add.
    EXPECT_EQ(failures, 20);
    // An unended paint keeps its context, and the next paint takes another.
    EXPECT_LT(LiveDeviceContexts(), before + 5);
    Application->OnException = nullptr;
}

namespace {

// What the edit window held when it was told of a new font.
WNDPROC memoProc = nullptr;
HFONT heldWhenToldOfNewFont = nullptr;
// GetObjectType of that font, taken at the same moment: OBJ_FONT while the font still exists, 0
// once it has been deleted.
DWORD heldFontType = 0;

// Window procedure put into the memo's edit. On WM_SETFONT it first asks the original procedure
// for the current font and records it and its type, then passes every message on unchanged.
LRESULT CALLBACK WatchSetFont(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SETFONT) {
        heldWhenToldOfNewFont =
            reinterpret_cast<HFONT>(CallWindowProcA(memoProc, wnd, WM_GETFONT, 0, 0));
        heldFontType = GetObjectType(heldWhenToldOfNewFont);
    }
    return CallWindowProcA(memoProc, wnd, msg, wParam, lParam);
}

} // namespace

TEST(Font, AWindowHasItsNewFontBeforeTheOldOneIsDeleted) {
    auto form = std::make_unique<TTestForm>(nullptr);
    form->InitializeFromLayout();
    HWND edit = form->Note->Handle();
    // The edit's font before the change must be the Note's own handle; otherwise the later
    // comparisons would prove nothing.
    const HFONT old = reinterpret_cast<HFONT>(SendMessageA(edit, WM_GETFONT, 0, 0));
    ASSERT_EQ(old, form->Note->Font().Handle());
    // SetWindowLongPtrA returns the previous procedure. It is saved so WatchSetFont can forward to
    // it and the test can put it back.
    memoProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WatchSetFont)));
    // A new height makes a new font handle, and WM_SETFONT is sent while the watcher is installed.
    form->Note->Font().SetHeight(-20);
    // The original procedure comes back right after the change, so only messages sent during
    // SetHeight are watched.
    SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(memoProc));

    EXPECT_EQ(heldWhenToldOfNewFont, old);
    EXPECT_EQ(heldFontType, static_cast<DWORD>(OBJ_FONT)) << "the font it held was still there";
    const HFONT now = reinterpret_cast<HFONT>(SendMessageA(edit, WM_GETFONT, 0, 0));
    EXPECT_EQ(now, form->Note->Font().Handle());
    EXPECT_EQ(GetObjectType(now), static_cast<DWORD>(OBJ_FONT));
    EXPECT_EQ(GetObjectType(old), 0u) << "and the old one is gone afterwards";
}

TEST(Application, HandleExceptionGivesTheExceptionToOnExceptionAndIgnoresAbort) {
    std::string seen;
    // OnException records what() of the exception it is given. HandleException takes the exception
    // being caught, which is why it is called inside catch (...).
    Application->OnException = [&](TObject*, const std::exception& e) { seen = e.what(); };
    try {
        throw EReadError("broken");
    } catch (...) {
        Application->HandleException(nullptr);
    }
    EXPECT_EQ(seen, "broken");
    seen.clear();
    try {
        // Abort raises EAbort, which HandleException does not pass on, so seen stays empty.
        Abort();
    } catch (...) {
        Application->HandleException(nullptr);
    }
    EXPECT_EQ(seen, "") << "EAbort is silent";
    try {
        // A thrown int is no std::exception. The handler still receives one, and its what() is
        // "Unknown exception".
        throw 42;
    } catch (...) {
        Application->HandleException(nullptr);
    }
    EXPECT_EQ(seen, "Unknown exception");
    Application->OnException = nullptr;
}

TEST(Application, AnExceptionEscapingTheHandlerIsShownOncePlainlyAndGoesNoFurther) {
    // This handler always throws, so HandleException itself must deal with an exception that
    // escapes OnException.
    Application->OnException = [](TObject*, const std::exception& e) {
        throw EReadError(std::string("cannot show ") + e.what());
    };
    {
        TBoxAnswerer boxes(IDOK);
        try {
            throw EReadError("broken");
        } catch (...) {
            EXPECT_NO_THROW(Application->HandleException(nullptr));
        }
        auto seen = boxes.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Caption, Application->Title());
        // The escaped message gets a full stop appended, and the caption is the application's
        // title.
        EXPECT_EQ(seen[0].Text, "cannot show broken.");
    }
    {
        // A handler that fails on five ticks of a timer while the user has not
        // answered yet: one box, never one over another.
        TBoxAnswerer boxes(IDOK, 300);
        TTimer timer(nullptr);
        int ticks = 0;
        timer.SetInterval(10);
        // Every tick throws, and the fifth also disables the timer. The expectations then need
        // five ticks in the 500 ms pump but only one box, never two open at once.
        timer.SetOnTimer([&](TObject*) {
            if (++ticks == 5)
                timer.SetEnabled(false);
            throw EReadError("tick failed");
        });
        PumpMessages(500);
        EXPECT_EQ(ticks, 5);
        auto seen = boxes.Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Text, "cannot show tick failed.");
        EXPECT_EQ(boxes.MostAtOnce(), 1);
    }
    {
        TBoxAnswerer boxes(IDOK);
        // A handler that aborts: EAbort escaping OnException also stays silent, so no box is
        // shown.
        Application->OnException = [](TObject*, const std::exception&) { Abort(); };
        try {
            throw EReadError("broken");
        } catch (...) {
            EXPECT_NO_THROW(Application->HandleException(nullptr));
        }
        EXPECT_TRUE(boxes.Seen().empty()) << "EAbort stays silent";
    }
    Application->OnException = nullptr;
}

TEST(Application, ExceptionInATimerTickReachesHandleException) {
    std::string seen;
    Application->OnException = [&](TObject* sender, const std::exception& e) {
        // The sender passed on for a tick's exception is the timer itself.
        EXPECT_NE(dynamic_cast<TTimer*>(sender), nullptr);
        seen = e.what();
    };
    TTimer timer(nullptr);
    timer.SetInterval(10);
    timer.SetOnTimer([&](TObject*) {
        // Disabling before throwing keeps the timer from ticking again during the 300 ms pump.
        timer.SetEnabled(false);
        throw EReadError("tick failed");
    });
    PumpMessages(300);
    EXPECT_EQ(seen, "tick failed");
    Application->OnException = nullptr;
}
