// The request for the steps that led to the error: a small dialog whose
// answer becomes a section of the report. Win32.
#pragma once

#include "report/config/VantorLogOptions.h"

#include <string>

// Whether the request is to be made: the options ask for it, the program can
// show windows, the error is new, and the report is kept or sent.
bool StepsWanted(const TVantorModuleOptions& options, bool windowed, bool duplicate);

// Shows the request and returns what the user wrote, trimmed of spaces and
// controls at both ends ("" for nothing). Escape, the close box and the
// countdown keep what was typed, as OK does.
std::string AskForSteps(const TVantorModuleOptions& options);

// The report with the steps as a section of their own after the general
// sections; the general text grows by the same section.
void AddStepsSection(std::string& reportText, std::string& generalText,
                     const TVantorModuleOptions& options, const std::string& steps);
