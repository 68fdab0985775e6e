// What the scenario programs that link the library share: running with the
// library's units, writing what they say into a file, finding their own dialog.
#pragma once

#include "framework/Runtime.h"
#include "report/intercept/ExceptionLog.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

// Runs the program with the runtime's unit, the library's units right after
// it, then the program's own.
inline int RunWithLibrary(int (*program)(), const std::vector<TUnitEntry>& own = {}) {
    std::vector<TUnitEntry> units = {{"System", nullptr, nullptr}};
    for (const TUnitEntry& unit : VantorLogUnits())
        units.push_back(unit);
    units.insert(units.end(), own.begin(), own.end());
    return RunProgram(units.data(), units.size(), program);
}

// Appends a line to the file: a windowed program has no console.
inline void AppendLine(const char* file, const std::string& line) {
    if (FILE* out = std::fopen(file, "ab")) {
        std::fprintf(out, "%s\n", line.c_str());
        std::fclose(out);
    }
}

// EnumWindows: a visible dialog box of this process into *found.
inline BOOL CALLBACK FindOwnDialog(HWND window, LPARAM found) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char name[16] = {};
    GetClassNameA(window, name, sizeof name);
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        std::string(name) == "#32770") {
        *reinterpret_cast<HWND*>(found) = window;
        return FALSE;
    }
    return TRUE;
}
