// The freeze watchdog as a user meets it: a windowed program's main thread
// stops answering inside a known function, and the test finds the report's
// dialog on the screen and answers it while that thread still hangs.
#include "tests/win32/ClipboardText.h"
#include "tests/win32/ScenarioProcess.h"
#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text, const std::string& start) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.rfind(start, 0) == 0)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// The scenario program, its output file and the report texts it kept.
class TFreezeScenario : public TScenarioProcess {
public:
    explicit TFreezeScenario(const std::string& arguments)
        : TScenarioProcess("FreezeScenario", arguments, 30000) {
        EXPECT_TRUE(Started()) << arguments;
    }

    // The next report's dialog; null when none comes.
    HWND Dialog(DWORD milliseconds = 20000) const {
        HWND found = nullptr;
        WaitFor(
            [&] {
                found = VisibleDialog("Error.");
                return found != nullptr || WaitForSingleObject(Process(), 0) == WAIT_OBJECT_0;
            },
            milliseconds);
        return found;
    }
    // Ticks the dialog's copy box and answers it.
    void AnswerWithCopy(HWND dialog) const {
        const HWND copy = GetDlgItem(dialog, 5000);
        SendMessageA(copy, BM_SETCHECK, BST_CHECKED, 0);
        Click(copy);
        Click(GetDlgItem(dialog, 2));
    }
    // Answers each dialog with OK until the program ends; their messages.
    std::vector<std::string> AnswerUntilEnd(DWORD afterMilliseconds = 0) const {
        std::vector<std::string> messages;
        while (HWND dialog = Dialog(30000)) {
            messages.push_back(Text(GetDlgItem(dialog, 101)));
            Sleep(afterMilliseconds);
            Click(GetDlgItem(dialog, 2));
            WaitFor([&] { return !IsWindow(dialog); });
        }
        return messages;
    }
};

const char kFrozen[] = "reported EFrozenApplication thread main stack BlockMainThread";

TEST(Freeze, ABlockShorterThanTheTimeoutIsNotReported) {
    TFreezeScenario program("short");
    EXPECT_TRUE(program.AnswerUntilEnd().empty()) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0u);
    const std::string output = program.Output();
    EXPECT_NE(output.find("unblocked"), std::string::npos) << output;
    EXPECT_NE(output.find("reports 0\n"), std::string::npos) << output;
}

// Each timeout of the block is a report whose call stack starts where the main
// thread hangs; its dialog is answered while the main thread still hangs, and
// its copy box works although the clipboard's owner is the hanging thread's.
TEST(Freeze, ALongBlockIsReportedAtEachTimeoutWhereItHangsAndTheProgramGoesOn) {
    TFreezeScenario program("long");
    for (int report = 1; report <= 2; ++report) {
        const HWND dialog = program.Dialog();
        ASSERT_TRUE(dialog) << report << "\n" << program.Output();
        EXPECT_EQ(Text(GetDlgItem(dialog, 101)), "The application seems to be frozen.");
        EXPECT_NE(program.Output().find("blocking"), std::string::npos) << program.Output();
        EXPECT_EQ(program.Output().find("unblocked"), std::string::npos) << "shown while it hangs";
        if (report == 2)
            program.AnswerWithCopy(dialog);
        else
            Click(GetDlgItem(dialog, 2));
        ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }));
        if (report == 1) {
            EXPECT_EQ(program.Output().find("unblocked"), std::string::npos)
                << "answered while it hangs";
        }
    }
    EXPECT_TRUE(program.AnswerUntilEnd().empty()) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::string output = program.Output();
    const std::vector<std::string> reported = Lines(output, "reported");
    ASSERT_EQ(reported.size(), 2u) << output;
    for (const std::string& line : reported)
        EXPECT_EQ(line.rfind(kFrozen, 0), 0u) << line;
    EXPECT_LT(output.rfind("reported"), output.find("unblocked")) << output;
    EXPECT_NE(output.find("went on"), std::string::npos) << output;
    EXPECT_TRUE(WaitFor(
        [] {
            return ClipboardText().find("The application seems to be frozen.") != std::string::npos;
        },
        5000))
        << ClipboardText();
    // The report names the control that had the main thread's focus (its text
    // would need an answer from that thread).
    EXPECT_NE(program.Report(1).find("3.3 Control Class: Edit\r\n"), std::string::npos)
        << program.Report(1);
}

// The user copied the program's note, so a window of the hanging thread owns
// the clipboard; the report is copied all the same, and the thread runs again
// as soon as the dialog is answered.
TEST(Freeze, TheCopyBoxDoesNotWaitForTheHangingThread) {
    TFreezeScenario program("copy");
    const HWND dialog = program.Dialog();
    ASSERT_TRUE(dialog) << program.Output();
    program.AnswerWithCopy(dialog);
    program.AnswerUntilEnd();
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::vector<std::string> ran = Lines(program.Output(), "ran again ");
    ASSERT_EQ(ran.size(), 1u) << program.Output();
    EXPECT_LT(std::stoi(ran[0].substr(10)), 1000) << ran[0];
    EXPECT_TRUE(WaitFor(
        [] {
            return ClipboardText().find("The application seems to be frozen.") != std::string::npos;
        },
        5000))
        << ClipboardText();
}

// A program that hangs in a loop that allocates is stopped outside the heap,
// which the report needs.
TEST(Freeze, AHangThatAllocatesIsReported) {
    for (int run = 0; run < 3; ++run) {
        TFreezeScenario program("allocating");
        EXPECT_EQ(program.AnswerUntilEnd().size(), 1u) << program.Output();
        EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
        const std::vector<std::string> reported = Lines(program.Output(), "reported");
        ASSERT_EQ(reported.size(), 1u) << program.Output();
        EXPECT_EQ(reported[0].rfind("reported EFrozenApplication thread main", 0), 0u)
            << reported[0];
    }
}

TEST(Freeze, TheOptionsSwitchTheWatchdog) {
    TFreezeScenario program("switch");
    EXPECT_EQ(program.AnswerUntilEnd().size(), 1u) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0u);
    const std::string output = program.Output();
    const std::vector<std::string> states = Lines(output, "watchdog");
    EXPECT_EQ(states, (std::vector<std::string>{"watchdog running", "watchdog stopped",
                                                "watchdog stopped", "watchdog running"}))
        << output;
    // Only the block after Enabled came back on.
    const std::vector<std::string> reported = Lines(output, "reported");
    ASSERT_EQ(reported.size(), 1u) << output;
    EXPECT_EQ(reported[0].rfind(kFrozen, 0), 0u) << reported[0];
    EXPECT_GT(output.find("reported"), output.rfind("blocking")) << output;
}

// A timeout below one second is one second: a program that answers is never
// reported, one that hangs is.
TEST(Freeze, ATimeoutBelowOneSecondIsOneSecond) {
    for (const char* seconds : {"0", "-5"}) {
        TFreezeScenario program(std::string("seconds ") + seconds);
        EXPECT_EQ(program.AnswerUntilEnd().size(), 1u) << seconds << "\n" << program.Output();
        EXPECT_EQ(program.ExitCode(), 0u);
        const std::string output = program.Output();
        const std::vector<std::string> reported = Lines(output, "reported");
        ASSERT_EQ(reported.size(), 1u) << seconds << "\n" << output;
        EXPECT_GT(output.find("reported"), output.find("blocking")) << seconds << "\n" << output;
    }
}

// Another thread's report pauses the main thread while its dialog stays open
// longer than the timeout: the library held it, the program did not freeze.
TEST(Freeze, TheTimeAReportHoldsTheMainThreadIsNoFreeze) {
    TFreezeScenario program("paused");
    const std::vector<std::string> messages = program.AnswerUntilEnd(3500);
    EXPECT_EQ(messages, std::vector<std::string>{"Not a number."}) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0u);
    const std::string output = program.Output();
    const std::vector<std::string> reported = Lines(output, "reported");
    ASSERT_EQ(reported.size(), 1u) << output;
    EXPECT_EQ(reported[0].rfind("reported EConvertError thread other", 0), 0u) << reported[0];
}

// The report needs what the frozen main thread holds: the program's own lock
// (taken by its event handler), the loader's lock, the window manager's, the
// profile and graphics locks (the dialog's), the unwinder's. The program
// never hangs for good: it goes on once its block ends, and a report that was
// made names the main thread. The thread stands inside those locks only now
// and then: the cases that show it run three times.
TEST(Freeze, AMainThreadHoldingWhatTheReportNeedsNeverHangsTheProgram) {
    struct TCase {
        const char* Scenario;
        size_t LeastReports, MostReports;
    };
    const std::vector<TCase> cases = {{"handler", 1, 1}, {"dll", 0, 0},      {"stdout", 0, 0},
                                      {"window", 0, 2},  {"profile", 0, 2},  {"profile", 0, 2},
                                      {"profile", 0, 2}, {"gdi", 0, 2},      {"gdi", 0, 2},
                                      {"gdi", 0, 2},     {"throwing", 1, 2}, {"throwing", 1, 2},
                                      {"throwing", 1, 2}};
    for (const TCase& c : cases) {
        TFreezeScenario program(c.Scenario);
        program.AnswerUntilEnd();
        EXPECT_EQ(program.ExitCode(), 0u) << c.Scenario << "\n" << program.Output();
        const std::string output = program.Output();
        EXPECT_NE(output.find("unblocked"), std::string::npos) << c.Scenario << "\n" << output;
        EXPECT_NE(output.find("went on"), std::string::npos) << c.Scenario << "\n" << output;
        const std::vector<std::string> reported = Lines(output, "reported");
        EXPECT_GE(reported.size(), c.LeastReports) << c.Scenario << "\n" << output;
        EXPECT_LE(reported.size(), c.MostReports) << c.Scenario << "\n" << output;
        for (const std::string& line : reported)
            EXPECT_EQ(line.rfind("reported EFrozenApplication thread main", 0), 0u) << line;
        // Reported where it hung, while it hung, whatever the report waited for.
        if (std::string(c.Scenario) == "throwing" && !reported.empty()) {
            // Under the library's raise hook, which searches the catching frame.
            const std::string stack = reported[0].substr(0, reported[0].find(" ("));
            EXPECT_NE(stack.find(" ThrowAndCatch"), std::string::npos) << reported[0];
            EXPECT_LT(output.find("reported"), output.find("unblocked")) << output;
        }
        // While the loader's lock is held no thread can start, and with the
        // standard output's lock held the probe waits: nothing is reported,
        // and the watchdog does not pile up threads that wait.
        if (std::string(c.Scenario) == "dll" || std::string(c.Scenario) == "stdout") {
            const std::vector<std::string> gained = Lines(output, "threads gained ");
            ASSERT_EQ(gained.size(), 1u) << output;
            EXPECT_LE(std::stoi(gained[0].substr(15)), 1) << gained[0];
        }
        if (std::string(c.Scenario) == "handler") {
            EXPECT_NE(output.find("the handler took the program's lock"), std::string::npos)
                << output;
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].rfind(kFrozen, 0), 0u) << reported[0];
        }
    }
}

// Another thread's reports, one every 250 ms, do not hide a freeze: only the
// time the library holds the main thread itself is left out.
TEST(Freeze, OtherThreadsReportsDoNotHideAFreeze) {
    TFreezeScenario program("busy");
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::string output = program.Output();
    EXPECT_GE(Lines(output, "reported EConvertError thread other").size(), 5u) << output;
    const std::vector<std::string> frozen = Lines(output, "reported EFrozenApplication");
    ASSERT_GE(frozen.size(), 1u) << output;
    EXPECT_EQ(frozen[0].rfind(kFrozen, 0), 0u) << frozen[0];
}

// Another thread's report pauses the main thread, whose window owns the
// clipboard; the copy box is ticked: the copy does not wait for the paused
// thread, so the failing thread ends as soon as the dialog is answered (under
// Wine a message to a thread that does not answer gives up after 10 s).
TEST(Freeze, TheCopyDoesNotWaitForAPausedMainThread) {
    TFreezeScenario program("paused-copy");
    const HWND dialog = program.Dialog();
    ASSERT_TRUE(dialog) << program.Output();
    program.AnswerWithCopy(dialog);
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::vector<std::string> ended = Lines(program.Output(), "failing thread ended ");
    ASSERT_EQ(ended.size(), 1u) << program.Output();
    EXPECT_LT(std::stoi(ended[0].substr(21)), 5000) << ended[0];
    EXPECT_TRUE(
        WaitFor([] { return ClipboardText().find("Not a number.") != std::string::npos; }, 5000))
        << ClipboardText();
}

// The freeze report's own event handler switches the watchdog off: the
// report ends, the watchdog with it, and no second report comes although the
// block lasts three time-outs.
TEST(Freeze, SwitchedOffFromItsOwnReportTheWatchdogEnds) {
    TFreezeScenario program("stop");
    EXPECT_EQ(program.AnswerUntilEnd().size(), 1u) << program.Output();
    EXPECT_EQ(program.ExitCode(), 0u) << program.Output();
    const std::string output = program.Output();
    EXPECT_EQ(Lines(output, "watchdog"),
              (std::vector<std::string>{"watchdog stopped", "watchdog stopped"}))
        << output;
    EXPECT_EQ(Lines(output, "reported").size(), 1u) << output;
}

} // namespace
