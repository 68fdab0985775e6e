// The library's main module as a program sees it: the library's units, in their
// start-up order, for the program's unit table. They come right after the
// runtime's own unit and before the windowing framework's, so the library starts
// before any window exists and shuts down after the framework.
#pragma once

#include "framework/Runtime.h"

#include <vector>

std::vector<TUnitEntry> VantorLogUnits();
