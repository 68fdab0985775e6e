// Where the exception dialog's detailed form stands and how wide its list
// columns are, as kept in "VantorLog.ini" (section "Coordinates"), which every
// program that uses the library shares. Portable: the values are read as text
// and each falls back to its default when it is not a number the dialog can use.
#pragma once

#include <array>
#include <functional>
#include <utility>
#include <vector>
#include <string>

enum class TPlacementState { Normal = 1, Maximised = 3 };

struct TDialogPlacement {
    int Width = 745;
    int Height = 468; // without the extra height of the check boxes
    int Left = 0, Top = 0;
    TPlacementState State = TPlacementState::Normal;
    std::array<int, 6> StackColumns{89, 92, 126, 126, 200, 61};
    std::array<int, 7> ModuleColumns{80, 96, 175, 50, 54, 712, 80};
};

// A key's text, or "" when the file has none.
using TReadKey = std::function<std::string(const std::string& key)>;

// Reads every key; Left and Top default to the form centred on the screen.
// A value that is no number, or out of any sensible range, is its default;
// a window state other than normal or maximised is normal (a dialog opened
// minimised could not be seen). Then the form is moved onto the screen.
TDialogPlacement ReadPlacement(const TReadKey& read, int screenWidth, int screenHeight,
                               int extraHeight);

// The keys and values to write: the size and place only in the normal state.
std::vector<std::pair<std::string, std::string>> PlacementKeys(const TDialogPlacement& placement,
                                                               bool sizeKnown);
