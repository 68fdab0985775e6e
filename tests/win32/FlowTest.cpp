// The road of an exception, as a program that links the library lives it: the
// scenario program runs in its own process, and what its exception event saw,
// what it printed and how it ended are read back.
#include "report/content/LogFileText.h"
#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct TRun {
    DWORD ExitCode = 0;
    std::vector<std::string> Lines; // the "@" lines, without the "@"
    std::string Output;

    int Count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : Lines)
            n += line.rfind(prefix, 0) == 0;
        return n;
    }
    std::string First(const std::string& prefix) const {
        for (const std::string& line : Lines)
            if (line.rfind(prefix, 0) == 0)
                return line;
        return {};
    }
    // The value of "name=value" in the first line that starts with prefix.
    std::string Field(const std::string& prefix, const std::string& name) const {
        const std::string line = First(prefix);
        std::smatch match;
        if (std::regex_search(line, match, std::regex("\\b" + name + "=(\\S+)")))
            return match[1];
        return {};
    }
};

std::string ScenarioProgram(const char* name = "FlowScenario.exe") {
    return TestFolder() + "\\" + name;
}

// A scenario started and not yet waited for.
struct TStarted {
    HANDLE Process = nullptr;
    std::string OutputFile;
    std::string Arguments;
};

TStarted StartScenario(const std::string& arguments, const char* program = "FlowScenario.exe") {
    TStarted started;
    started.Arguments = arguments;
    // Output goes to a file, not a pipe: a service Wine starts for the child
    // may inherit the pipe's end and keep it open long after the child ended.
    static int runs = 0;
    started.OutputFile = TempFolder() + "flow-scenario-" + std::to_string(GetCurrentProcessId()) +
                         "-" + std::to_string(++runs) + ".txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output =
        CreateFileA(started.OutputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    EXPECT_NE(output, INVALID_HANDLE_VALUE) << started.OutputFile;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::string command = "\"" + ScenarioProgram(program) + "\" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL created =
        CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       TestFolder().c_str(), &startup, &process);
    CloseHandle(output);
    EXPECT_TRUE(created) << command;
    if (created) {
        CloseHandle(process.hThread);
        started.Process = process.hProcess;
    }
    return started;
}

TRun FinishScenario(const TStarted& started, DWORD timeout = 60000) {
    TRun run;
    if (started.Process) {
        if (WaitForSingleObject(started.Process, timeout) != WAIT_OBJECT_0) {
            TerminateProcess(started.Process, 99);
            WaitForSingleObject(started.Process, 5000);
            ADD_FAILURE() << "the scenario did not end: " << started.Arguments;
        }
        GetExitCodeProcess(started.Process, &run.ExitCode);
        CloseHandle(started.Process);
    }
    {
        std::ifstream in(started.OutputFile, std::ios::binary);
        run.Output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    DeleteFileA(started.OutputFile.c_str());
    std::istringstream lines(run.Output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("@", 0) == 0)
            run.Lines.push_back(line.substr(1));
    }
    return run;
}

// The names stand in the line in this order, the first one first: the
// innermost call of the reported stack. (Stale return addresses between the
// calls may appear too: the stack is scanned, not unwound.)
bool StackShows(const std::string& line, const std::vector<std::string>& names) {
    std::istringstream words(line);
    std::string word;
    words >> word; // "stack"
    if (!(words >> word) || word != names.front())
        return false;
    size_t next = 1;
    while (next < names.size() && words >> word)
        if (word == names[next])
            ++next;
    return next == names.size();
}

TRun RunScenario(const std::string& arguments, const char* program = "FlowScenario.exe") {
    return FinishScenario(StartScenario(arguments, program));
}

uintptr_t HexValue(const std::string& text) {
    return text.empty() ? 0 : static_cast<uintptr_t>(std::stoul(text, nullptr, 16));
}

// Throws the program handles itself are not reported; those it does not are,
// once, at the moment they are raised.
TEST(Flow, WhatTheProgramCatchesIsNotReportedAndTheRestIsReportedOnce) {
    struct TCase {
        const char* Scenario;
        int Events;
        DWORD ExitCode;
        const char* Line; // printed by the program, when given
    } cases[] = {
        {"caught-typed", 0, 0, "caught Not a number"},
        {"caught-all", 0, 0, "caught"},
        {"wrong-catch", 1, 1, nullptr},
        // A console program shows the report on its console.
        {"uncaught", 1, 1, "\r\n  2.5 Message: Not a number.\r\n"},
        {"abort", 0, 1, nullptr},
    };
    for (const TCase& c : cases) {
        const TRun run = RunScenario(c.Scenario);
        EXPECT_EQ(run.Count("event "), c.Events) << c.Scenario << "\n" << run.Output;
        EXPECT_EQ(run.ExitCode, c.ExitCode) << c.Scenario << "\n" << run.Output;
        EXPECT_EQ(run.Field("library", "hooks"), "placed") << c.Scenario << "\n" << run.Output;
        if (c.Line) {
            EXPECT_NE(run.Output.find(c.Line), std::string::npos) << c.Scenario << "\n"
                                                                  << run.Output;
        }
        if (c.Events) {
            EXPECT_EQ(run.Field("event ", "class"), "EConvertError") << c.Scenario;
            // Resolved through the program's own debug data, innermost first.
            EXPECT_TRUE(StackShows(run.First("stack"), {"ThrowConvertError", "Level2", "Level1"}))
                << c.Scenario << "\n"
                << run.Output;
            EXPECT_EQ(run.Field("event ", "thread"), run.Field("event ", "current"));
            // Both subscribers saw it, the newer one first.
            EXPECT_EQ(run.Count("newer subscriber"), 1) << c.Scenario;
        }
    }
}

TEST(Flow, FaultsInTheProgramsCodeAreCaughtAsExceptionsOrReportedWithTheirContext) {
    for (const char* scenario : {"av-caught", "divzero-caught"}) {
        const TRun run = RunScenario(scenario);
        EXPECT_EQ(run.Count("event "), 0) << scenario << "\n" << run.Output;
        EXPECT_EQ(run.Count("went on"), 1) << scenario << "\n" << run.Output;
        EXPECT_EQ(run.ExitCode, 0u) << scenario;
    }
    struct TCase {
        const char* Scenario;
        const char* Routine;
        const char* Class;
    } cases[] = {
        {"av-uncaught", "ReadNull", "EAccessViolation"},
        {"divzero-uncaught", "DivideByZero", "EDivByZero"},
    };
    for (const TCase& c : cases) {
        const TRun run = RunScenario(c.Scenario);
        ASSERT_EQ(run.Count("event "), 1) << c.Scenario << "\n" << run.Output;
        EXPECT_EQ(run.Field("event ", "class"), c.Class) << run.Output;
        const uintptr_t routine =
            HexValue(run.First("routine ").substr(run.First("routine ").rfind(' ') + 1));
        const uintptr_t address = HexValue(run.Field("event ", "address"));
        // The faulting instruction itself, inside the routine; the saved
        // context is the fault's.
        EXPECT_GE(address, routine) << run.Output;
        EXPECT_LT(address, routine + 64) << run.Output;
        EXPECT_EQ(HexValue(run.Field("event ", "eip")), address) << run.Output;
        EXPECT_NE(HexValue(run.Field("event ", "esp")), 0u) << run.Output;
        EXPECT_TRUE(StackShows(run.First("stack"), {c.Routine, "Program"})) << run.Output;
        EXPECT_EQ(run.ExitCode, 1u);
    }
}

TEST(Flow, AnExceptionAtAThreadsTopLevelIsReportedWithItsThreadAndCreator) {
    struct TCase {
        const char* Scenario;
        std::vector<std::string> Creation; // the creating call first
        const char* Ending;                // how the thread or its object ended
    } cases[] = {
        {"thread-object", {"Start", "ScenarioThreadObject", "Program"}, "fatal kept"},
        {"plain-thread", {"RunThreadToItsEnd", "Program"}, "exit FFFFFFFF"},
    };
    for (const TCase& c : cases) {
        const TRun run = RunScenario(c.Scenario);
        ASSERT_EQ(run.Count("event "), 1) << c.Scenario << "\n" << run.Output;
        EXPECT_NE(run.Field("event ", "thread"), run.Field("library", "main")) << run.Output;
        EXPECT_EQ(run.Field("event ", "thread"), run.Field("event ", "current")) << run.Output;
        EXPECT_TRUE(StackShows(run.First("stack"), {"ThrowConvertError", "Level2", "Level1"}))
            << run.Output;
        // Created by the main thread, in the scenario's routine.
        EXPECT_EQ(run.First("creator "), "creator " + run.Field("library", "main")) << run.Output;
        EXPECT_TRUE(StackShows("stack " + run.First("creation").substr(9), c.Creation))
            << run.Output;
        EXPECT_EQ(run.Count(c.Ending), 1) << run.Output;
        EXPECT_EQ(run.Count("done"), 1) << run.Output;
        EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    }
}

TEST(Flow, EightThreadsFailingAtOnceGiveEightReportsOneAfterAnother) {
    const TRun run = RunScenario("eight-threads");
    EXPECT_EQ(run.Count("event "), 8) << run.Output;
    EXPECT_EQ(run.Count("events 8 one after another"), 1) << run.Output;
}

TEST(Flow, ThreadsStartedWithoutAnIdOrWithAReservedStackAllRun) {
    const TRun run = RunScenario("detached-threads");
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_EQ(run.Count("threads ran 65 reserved"), 1) << run.Output;
}

TEST(Flow, FailuresAroundTheReportStayInsideTheLibrary) {
    // An event handler that raises: swallowed, the program ends as it would.
    const TRun raising = RunScenario("event-raises");
    EXPECT_EQ(raising.Count("event "), 1) << raising.Output;
    EXPECT_EQ(raising.ExitCode, 1u) << raising.Output;
    // The worker failing on a message that cannot be read, as it writes the
    // report: an internal error naming the step.
    const TRun broken = RunScenario("worker-fails");
    EXPECT_EQ(broken.Count("internal error ExceptionLog step 702"), 1) << broken.Output;
    EXPECT_EQ(broken.ExitCode, 1u) << broken.Output;
}

TEST(Flow, APasswordAskedForByTheWorkerIsAskedOfTheFailingThread) {
    const TRun run = RunScenario("password");
    ASSERT_EQ(run.Count("event "), 1) << run.Output;
    EXPECT_EQ(run.First("password asked in "), "password asked in " + run.Field("library", "main"))
        << run.Output;
    EXPECT_EQ(run.Field("password got", "got"), "s3cret") << run.Output;
    EXPECT_NE(run.Field("password got", "worker"), run.Field("library", "main")) << run.Output;
}

TEST(Flow, TheProgramsSwitchesLeaveThreadsOrTheProcessAlone) {
    // Excluded, then switched off, then on again: only the last one reported.
    const TRun run = RunScenario("excluded");
    EXPECT_EQ(run.Count("event "), 1) << run.Output;
    EXPECT_EQ(run.Count("guard caught"), 3) << run.Output;
}

TEST(Flow, AFailingUnitInitialisationIsReportedThroughTheGlobalProcedure) {
    const TRun run = RunScenario("unit-init");
    EXPECT_EQ(run.First("global event"), "global event class=EConvertError") << run.Output;
    EXPECT_EQ(run.Count("global event"), 1) << run.Output;
    EXPECT_EQ(run.Count("library"), 0) << "the program body never ran\n" << run.Output;
    EXPECT_EQ(run.ExitCode, 1u);
}

TEST(Flow, ASafecallExceptionIsReportedOnceAndMarkedSo) {
    const TRun run = RunScenario("safecall");
    EXPECT_EQ(run.Count("event "), 1) << run.Output;
    EXPECT_TRUE(StackShows(run.First("stack"), {"ThrowConvertError", "Level2", "Level1"}))
        << run.Output;
    // The caller's exception carries the mark once.
    EXPECT_EQ(run.First("guard caught"), "guard caught [SafeCall Exception]: Not a number")
        << run.Output;
}

TEST(Flow, ASynchronisedCallsExceptionIsReportedInItsCallerWithTheFirstStack) {
    const TRun run = RunScenario("synchronize");
    ASSERT_EQ(run.Count("event "), 1) << run.Output;
    const std::string thread = run.First("thread ").substr(7);
    EXPECT_EQ(run.Field("event ", "thread"), thread) << run.Output;
    // Where it was raised: in the main thread, inside the synchronised method.
    const std::string walk = run.First("first-walk");
    EXPECT_EQ(run.Field("first-walk", "thread"), run.Field("library", "main")) << run.Output;
    EXPECT_TRUE(StackShows("stack " + walk.substr(walk.find(' ', 18) + 1),
                           {"ThrowConvertError", "Level2", "Level1", "SynchronisedMethod"}))
        << run.Output;
}

TEST(Flow, TheExceptionEventMayTakeTheExceptionOver) {
    const TRun normal = RunScenario("wrong-catch");
    EXPECT_EQ(normal.Count("custom data asked"), 1) << normal.Output;
    const TRun taken = RunScenario("handle-false");
    EXPECT_EQ(taken.Count("event "), 1) << taken.Output;
    EXPECT_EQ(taken.Count("custom data asked"), 0) << taken.Output;
}

TEST(Flow, RepeatedReportsWithinTheLimitAskForTheEnd) {
    const TRun run = RunScenario("repeat");
    std::vector<int> asked;
    int report = 0;
    for (const std::string& line : run.Lines) {
        if (line.rfind("report ", 0) == 0)
            report = std::stoi(line.substr(7));
        if (line == "terminate asked")
            asked.push_back(report);
    }
    EXPECT_EQ(asked, (std::vector<int>{3, 4})) << run.Output;
    EXPECT_EQ(run.Count("done"), 1) << run.Output;
}

TEST(LogFileStore, TwoProcessesAppendingAtOnceLoseNoReport) {
    const std::string log = TempFolder() + "flow-two-writers.elf";
    DeleteFileA(log.c_str());
    const TStarted first = StartScenario("log-writer \"" + log + "\" first 50");
    const TStarted second = StartScenario("log-writer \"" + log + "\" second 50");
    EXPECT_EQ(FinishScenario(first).ExitCode, 0u);
    EXPECT_EQ(FinishScenario(second).ExitCode, 0u);
    const std::string bytes = ReadWholeFile(log);
    TLogFileText stored;
    stored.Load(bytes);
    ASSERT_EQ(stored.Count(), 100u);
    std::set<std::string> seen;
    for (size_t i = 0; i < stored.Count(); ++i) {
        const std::string& entry = stored.Entry(i);
        const std::string head = entry.substr(0, entry.find("\r\n"));
        seen.insert(head);
        // Whole: the head, 40 items and the report's end.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 43) << head;
    }
    EXPECT_EQ(seen.size(), 100u) << "every report once";
    DeleteFileA(log.c_str());
}

TEST(Flow, AFilteredClassShowsItsMessageAndIsNotReported) {
    const TRun run = RunScenario("filtered");
    EXPECT_EQ(run.Count("event "), 0) << run.Output;
    EXPECT_EQ(run.Count("box caption=Information. text=Please enter a number."), 1) << run.Output;
}

TEST(Flow, TheFailingMainThreadKeepsItsWindowsAnswering) {
    const TRun run = RunScenario("responsive");
    ASSERT_EQ(run.Count("event "), 1) << run.Output;
    EXPECT_EQ(run.Count("guard caught"), 1) << run.Output;
    // The probe sends five messages while the worker is held (the main thread
    // does not pump before or after): all answered, and the window painted.
    EXPECT_EQ(run.First("answered").rfind("answered 5 painted ", 0), 0u) << run.Output;
    EXPECT_NE(run.First("answered"), "answered 5 painted 0") << run.Output;
}

TEST(Flow, TheEndOperationTerminatesOrRestarts) {
    const TRun terminated = RunScenario("terminate");
    EXPECT_EQ(terminated.Count("event "), 1) << terminated.Output;
    EXPECT_EQ(terminated.Count("still running"), 0) << terminated.Output;
    EXPECT_EQ(terminated.ExitCode, 1u) << terminated.Output;

    const std::string marker = TempFolder() + "flow-restart.txt";
    DeleteFileA(marker.c_str());
    const TRun restarted = RunScenario("restart \"" + marker + "\"");
    EXPECT_EQ(restarted.ExitCode, 1u) << restarted.Output;
    std::string text;
    for (int i = 0; i < 200 && text.find("restarted") == std::string::npos; ++i) {
        Sleep(50);
        std::ifstream in(marker);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string command = "\"" + ScenarioProgram() + "\" restart \"" + marker + "\"";
    EXPECT_NE(text.find("first run with " + command + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("restarted with " + command + " in " + TestFolder()), std::string::npos)
        << text;
    DeleteFileA(marker.c_str());
}

TEST(Flow, AStackOverflowIsReportedAndEndsItsThread) {
    const TRun run = RunScenario("stack-overflow");
    EXPECT_EQ(run.Count("event "), 1) << run.Output;
    EXPECT_EQ(run.Field("event ", "class"), "EStackOverflow") << run.Output;
    EXPECT_EQ(run.Field("event ", "thread"), run.Field("library", "main")) << run.Output;
    EXPECT_TRUE(StackShows(run.First("stack"), {"Recurse", "Recurse"})) << run.Output;
    EXPECT_EQ(run.ExitCode, 1u) << run.Output;
    // In another thread: that thread ends with exit code 1, the program goes on.
    const TRun thread = RunScenario("thread-overflow");
    EXPECT_EQ(thread.Count("event "), 1) << thread.Output;
    EXPECT_EQ(thread.Field("event ", "class"), "EStackOverflow") << thread.Output;
    EXPECT_NE(thread.Field("event ", "thread"), thread.Field("library", "main")) << thread.Output;
    EXPECT_EQ(thread.Count("exit 00000001"), 1) << thread.Output;
    EXPECT_EQ(thread.Count("done"), 1) << thread.Output;
}

TEST(Flow, AnExceptionThatEndsInTerminateIsReportedAndEndsOnlyItsThread) {
    const TRun run = RunScenario("thread-terminate");
    EXPECT_EQ(run.Count("event "), 1) << run.Output;
    // The report is on the console; the runtime says nothing more.
    EXPECT_NE(run.Output.find("\r\n  2.4 Type   : EConvertError\r\n"), std::string::npos)
        << run.Output;
    EXPECT_EQ(run.Output.find("at the runtime's terminate"), std::string::npos) << run.Output;
    EXPECT_EQ(run.Count("exit 00000001"), 1) << run.Output;
    EXPECT_EQ(run.Count("done"), 1) << run.Output;
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
}

// In a console program the report goes to the console, and the application
// object shows no message box of its own.
TEST(Flow, TheApplicationObjectsHandlerReportsEachErrorOnTheConsole) {
    const TRun run = RunScenario("application");
    EXPECT_EQ(run.Count("event "), 2) << run.Output;
    EXPECT_EQ(Occurrences(run.Output, "VantorLog 5.0.5\r\n"), 2u) << run.Output;
    EXPECT_EQ(run.Count("box caption="), 0) << run.Output;
}

// Each thread's exception is its own: a thread that throws and catches in a
// loop never puts its exception into another thread's report.
TEST(Flow, AThreadThatThrowsInALoopLeavesOtherThreadsReportsAlone) {
    const TRun run = RunScenario("slot-race");
    EXPECT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_EQ(run.Count("event "), 5) << run.Output;
    EXPECT_EQ(run.Count("event class=EConvertError"), 5) << run.Output;
    EXPECT_EQ(Occurrences(run.Output, "2.5 Message: Not a number.\r\n"), 5u) << run.Output;
}

// The library shuts down while a thread of the program still throws, catches
// and starts threads through its hooks: the program ends as it would without
// the library, every time. Without it too, a throw after the C++ runtime has
// let go of its exception tables at exit ends in the runtime's abort (3):
// that much is the program's own; a crash or a hang would be the library's.
TEST(Flow, AThreadThatThrowsWhileTheProgramEndsEndsWithIt) {
    for (int run = 0; run < 20; ++run) {
        const TRun ended = RunScenario("exit-race");
        EXPECT_TRUE(ended.ExitCode == 0u || ended.ExitCode == 3u)
            << "run " << run << " exit code " << ended.ExitCode << "\n"
            << ended.Output;
        EXPECT_EQ(ended.Count("exit-race ends"), 1) << ended.Output;
    }
}

// ExceptionManager called by the program: a passive build answers "go on"
// at once; an active one reports and has dealt with it.
TEST(Flow, ExceptionManagerOfAPassiveBuildAnswersGoOn) {
    const TRun passive = RunScenario("manager", "FlowScenarioBare.exe");
    EXPECT_EQ(passive.First("manager"), "manager true") << passive.Output;
    EXPECT_EQ(passive.Count("event "), 0);
    EXPECT_EQ(passive.ExitCode, 0u);
    const TRun active = RunScenario("manager");
    EXPECT_EQ(active.First("manager"), "manager false") << active.Output;
    EXPECT_EQ(active.Count("event "), 1);
    EXPECT_NE(active.Output.find("2.5 Message: handed over."), std::string::npos) << active.Output;
}

TEST(Flow, AProgramWithoutLibraryDataStaysPassive) {
    const TRun run = RunScenario("uncaught", "FlowScenarioBare.exe");
    EXPECT_EQ(run.Count("event "), 0) << run.Output;
    EXPECT_EQ(run.Field("library", "hooks"), "none") << run.Output;
    EXPECT_EQ(run.ExitCode, 1u);
}

} // namespace

namespace {

// A folder of the test's own under the temporary folder, emptied first.
std::string FreshFolder(const std::string& name) {
    const std::string folder = TempFolder() + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::string path = folder + "\\" + found.cFileName;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryA(path.c_str());
            else
                DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return folder;
}

TLogFileText StoredReports(const std::string& file) {
    TLogFileText stored;
    stored.Load(ReadWholeFile(file));
    return stored;
}

bool Holds(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

} // namespace

// A real report, read back from the log file as a developer reads it: where
// the failing thread threw, where the other thread waits and who started it,
// the modules and, for a fault, the registers and the memory around it.
TEST(Report, TheLogFileTellsWhereEveryThreadStood) {
    const std::string folder = FreshFolder("flow-report");
    const TRun run = RunScenario("report-log \"" + folder + "\"");
    ASSERT_EQ(run.ExitCode, 0u) << run.Output;
    ASSERT_EQ(run.Count("event "), 2) << run.Output;
    const std::string main = run.Field("library", "main");
    const std::string throwLine = run.Field("waiter", "throw-line");
    const std::string waitLine = run.Field("waiter", "wait-line");
    const std::string waiterId =
        run.First("waiter").substr(7, run.First("waiter").find(' ', 7) - 7);

    const TLogFileText log = StoredReports(folder + "\\FlowScenario.elf");
    ASSERT_EQ(log.Count(), 2u) << run.Output;
    const std::string& thrown = log.Entry(0);
    EXPECT_EQ(thrown.rfind("VantorLog 5.0.5\r\n\r\nApplication:\r\n", 0), 0u) << thrown;
    EXPECT_EQ(log.ItemValue("1.2", 0), "FlowScenario.exe");
    EXPECT_EQ(log.ItemValue("1.4", 0), "\"report-log\" \"" + folder + "\"") << thrown;
    EXPECT_EQ(log.ItemValue("2.3", 0), "FlowScenario.exe");
    EXPECT_EQ(log.ItemValue("2.4", 0), "EConvertError");
    EXPECT_EQ(log.ItemValue("2.5", 0), "Not a number.");
    EXPECT_TRUE(Holds(log.ItemValue("5.1", 0), "^Microsoft Windows ")) << thrown;
    // The failing main thread first, where it threw; the waiting thread
    // where it waits, then where the main thread started it.
    const std::string row =
        "\\|[0-9A-F]{8}\\|FlowScenario\\.exe *\\|FlowScenario\\.cpp *\\|[^|]*\\|";
    EXPECT_TRUE(Holds(thrown, "\\| Exception Thread: ID=" + main +
                                  "; Priority=0; Class=; \\[Main\\] *\\|\r\n\\|-+\\|\r\n" + row +
                                  "ThrowConvertError *\\|" + throwLine +
                                  " *\\|\r\n(\\|[^\r]*\r\n)*?" + row + "Level2 *\\|"))
        << thrown;
    EXPECT_TRUE(Holds(thrown, "\\| Running Thread: ID=" + waiterId +
                                  "; Priority=0; Class= *\\|\r\n\\|-+\\|\r\n(\\|[^\r]*\r\n)*?" +
                                  row + "WaitingThread *\\|" + waitLine + " *\\|"))
        << thrown;
    EXPECT_TRUE(Holds(thrown, "\\| Calling Thread: ID=" + main +
                                  "; Priority=0; Class=; \\[Main\\] *\\|\r\n\\|-+\\|\r\n(\\|[^\r]*"
                                  "\r\n)*?" +
                                  row + "ScenarioReportLog *\\|[0-9]+ *\\|"))
        << thrown;
    EXPECT_TRUE(Holds(thrown, "\r\nModules Information:\r\n-+\r\n\\|Handle +\\|Name +\\|"))
        << thrown;
    EXPECT_TRUE(Holds(thrown, "\r\n\\|00400000\\|FlowScenario\\.exe *\\|")) << thrown;

    // The fault: its registers and the bytes at the faulting instruction.
    const std::string& fault = log.Entry(1);
    EXPECT_EQ(log.ItemValue("2.4", 1), "EAccessViolation");
    EXPECT_TRUE(Holds(fault, row + "ReadNull *\\|[0-9]+ *\\|")) << fault;
    EXPECT_TRUE(Holds(fault, "\r\nEAX: [0-9A-F]{8}   EDI: [0-9A-F]{8}\r\n")) << fault;
    EXPECT_TRUE(Holds(fault, "\r\nEDX: [0-9A-F]{8}   EIP: " + log.ItemValue("2.2", 1) + "\r\n"))
        << fault;
    EXPECT_TRUE(Holds(fault, "\r\n[0-9A-F]{8}: [0-9A-F]{8}   " + log.ItemValue("2.2", 1) +
                                 ": ([0-9A-F]{2} ){16} .{16}\r\n"))
        << fault;
}

// Repeated errors are stored once, also with a message of several lines; a
// log of another version of the program is cleared first.
TEST(Report, AnErrorIsStoredOnceAndANewVersionStartsANewLog) {
    const std::string folder = FreshFolder("flow-duplicates");
    const std::string file = folder + "\\FlowScenario.elf";
    for (int round = 0; round < 2; ++round) {
        const TRun run = RunScenario("duplicates \"" + folder + "\"");
        ASSERT_EQ(run.ExitCode, 0u) << run.Output;
        EXPECT_EQ(run.Count("event "), 5) << run.Output;
        const TLogFileText log = StoredReports(file);
        ASSERT_EQ(log.Count(), 2u) << "round " << round;
        EXPECT_EQ(log.ItemValue("2.4", 1), "EConvertError");
        // The message's lines stand under the value; empty ones are "." and
        // its ": " cannot pass for an item.
        EXPECT_TRUE(Holds(log.Entry(0), "\r\n  2\\.5 Message( *): first:_line\r\n"
                                        "( +)\\.\r\n\\2\\.\r\n\\2\\.\r\n\\2X:_y\r\n\\2last\\.\r\n"))
            << log.Entry(0);
    }
    {
        std::ofstream old(file, std::ios::binary | std::ios::trunc);
        old << "VantorLog 5.0.5\r\n\r\nApplication:\r\n-----\r\n  1.3 Version Number: 9.9.9.9\r\n"
               "\r\n\r\n\r\n";
    }
    const TRun run = RunScenario("duplicates \"" + folder + "\" clear");
    ASSERT_EQ(run.ExitCode, 0u) << run.Output;
    const TLogFileText log = StoredReports(file);
    ASSERT_EQ(log.Count(), 2u);
    EXPECT_EQ(log.Entry(0).find("9.9.9.9"), std::string::npos);
}

// Threads that hold the heap and the C runtime's locks now and then while
// reports are made, and, with "pause", are paused for the rest of each report:
// no report waits for ever, and each is stored once.
TEST(Report, ReportsUnderHeapLoadNeitherHangNorGoMissing) {
    // A thread paused inside the heap stalls a report only now and then:
    // the pausing variant runs more rounds.
    for (const auto& [variant, rounds] : {std::pair{"", 3}, std::pair{" pause", 10}}) {
        for (int round = 0; round < rounds; ++round) {
            const std::string folder = FreshFolder("flow-heap-load");
            const TRun run = RunScenario("heap-load \"" + folder + "\"" + variant);
            ASSERT_EQ(run.ExitCode, 0u) << variant << "\n" << run.Output;
            EXPECT_EQ(run.Count("heap-load done"), 1) << run.Output;
            EXPECT_EQ(run.Count("event "), 10) << run.Output;
            // The same error ten times: with SkipRepeatedErrors off, ten entries.
            EXPECT_EQ(StoredReports(folder + "\\FlowScenario.elf").Count(), 10u)
                << variant << " round " << round;
        }
    }
}

// A save that fails is offered to the program's handler, which asks again:
// the report is stored once.
TEST(Report, AFailedSaveAskedAgainStoresTheReportOnce) {
    const std::string folder = FreshFolder("flow-save-retry");
    const TRun run = RunScenario("save-retry \"" + folder + "\"");
    ASSERT_EQ(run.ExitCode, 0u) << run.Output;
    EXPECT_EQ(run.Count("save failed action=3"), 1) << run.Output;
    EXPECT_EQ(run.First("saved"), "saved execute=true") << run.Output;
    EXPECT_EQ(StoredReports(folder + "\\later\\FlowScenario.elf").Count(), 1u);
}
