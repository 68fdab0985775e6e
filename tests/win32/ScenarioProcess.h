// A scenario program started by a test, and the few things a test does with
// the windows of another process: their text, a click, a wait.
#pragma once

#include "tests/win32/TestFiles.h"

#include <windows.h>

#include <functional>
#include <string>

inline std::string Text(HWND window) {
    char text[2048] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

inline bool WaitFor(const std::function<bool()>& done, DWORD milliseconds = 20000) {
    for (DWORD waited = 0; waited < milliseconds; waited += 20) {
        if (done())
            return true;
        Sleep(20);
    }
    return done();
}

// The button's command, as its click sends it (a simulated click can be lost
// when the button loses the mouse capture between its press and release).
inline void Click(HWND button) {
    PostMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

// "<program>.exe <first argument> <output file> <the other arguments>": what
// the program says goes to the output file (and its reports to
// <output file>.<n>), removed with the process, which is ended if it still runs.
class TScenarioProcess {
public:
    TScenarioProcess(const std::string& program, const std::string& arguments, DWORD exitWait)
        : exitWait_(exitWait) {
        static int runs = 0;
        output_ = TempFolder() + program + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(++runs) + ".txt";
        DeleteFileA(output_.c_str());
        const size_t space = arguments.find(' ');
        std::string command = "\"" + TestFolder() + "\\" + program + ".exe\" " +
                              arguments.substr(0, space) + " \"" + output_ + "\"" +
                              (space == std::string::npos ? "" : arguments.substr(space));
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           TestFolder().c_str(), &startup, &info)) {
            process_ = info.hProcess;
            id_ = info.dwProcessId;
            CloseHandle(info.hThread);
        }
    }
    ~TScenarioProcess() {
        if (process_) {
            if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
                TerminateProcess(process_, 99);
            CloseHandle(process_);
        }
        DeleteFileA(output_.c_str());
        for (int i = 1; i <= 9; ++i)
            DeleteFileA((output_ + "." + std::to_string(i)).c_str());
    }
    TScenarioProcess(const TScenarioProcess&) = delete;
    TScenarioProcess& operator=(const TScenarioProcess&) = delete;

    bool Started() const { return process_ != nullptr; }
    DWORD ExitCode() const { return ExitCode(exitWait_); }
    DWORD ExitCode(DWORD milliseconds) const {
        if (WaitForSingleObject(process_, milliseconds) != WAIT_OBJECT_0)
            return 99;
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }
    std::string Output() const { return ReadWholeFile(output_); }
    std::string Report(int number) const {
        return ReadWholeFile(output_ + "." + std::to_string(number));
    }
    HANDLE Process() const { return process_; }
    DWORD Id() const { return id_; }
    // A visible dialog box of the program with this title, now; null if none.
    HWND VisibleDialog(const std::string& title) const {
        TSearch search{id_, title};
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&search));
        return search.Found;
    }

private:
    struct TSearch {
        DWORD Process;
        const std::string& Title;
        HWND Found = nullptr;
    };
    static BOOL CALLBACK FindDialog(HWND window, LPARAM l) {
        auto* s = reinterpret_cast<TSearch*>(l);
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        char name[16] = {};
        GetClassNameA(window, name, sizeof name);
        if (process != s->Process || !IsWindowVisible(window) || std::string(name) != "#32770" ||
            Text(window) != s->Title)
            return TRUE;
        s->Found = window;
        return FALSE;
    }

    HANDLE process_ = nullptr;
    DWORD id_ = 0;
    DWORD exitWait_;
    std::string output_;
};
