#include "report/dialogs/DialogPlacement.h"

#include "framework/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

// The number a text holds, or fallback: the file is shared and may hold anything.
int Number(const std::string& text, int fallback, int least, int most) {
    const std::string trimmed = Trim(text);
    if (trimmed.empty())
        return fallback;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(trimmed.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < least || value > most)
        return fallback;
    return static_cast<int>(value);
}

} // namespace

TDialogPlacement ReadPlacement(const TReadKey& read, int screenWidth, int screenHeight,
                               int extraHeight) {
    TDialogPlacement p;
    constexpr int kMost = 100000;
    p.Width = Number(read("Width"), p.Width, 1, kMost);
    p.Height = Number(read("Height"), p.Height, 1, kMost);
    p.Left = Number(read("Left"), (screenWidth - p.Width) / 2, -kMost, kMost);
    p.Top = Number(read("Top"), (screenHeight - p.Height - extraHeight) / 2, -kMost, kMost);
    p.State = Number(read("WindowsState"), 1, 0, 100) == 3 ? TPlacementState::Maximised
                                                           : TPlacementState::Normal;
    for (size_t i = 0; i < p.StackColumns.size(); ++i)
        p.StackColumns[i] = Number(read("Col" + std::to_string(i)), p.StackColumns[i], 0, kMost);
    for (size_t i = 0; i < p.ModuleColumns.size(); ++i)
        p.ModuleColumns[i] =
            Number(read("ColMod" + std::to_string(i)), p.ModuleColumns[i], 0, kMost);
    // On the screen: the bottom and the right edge within it, nothing negative.
    if (p.Top + p.Height + extraHeight > screenHeight)
        p.Top = screenHeight - p.Height - extraHeight;
    if (p.Left + p.Width > screenWidth)
        p.Left = screenWidth - p.Width;
    p.Left = std::max(p.Left, 0);
    p.Top = std::max(p.Top, 0);
    return p;
}

std::vector<std::pair<std::string, std::string>> PlacementKeys(const TDialogPlacement& placement,
                                                               bool sizeKnown) {
    std::vector<std::pair<std::string, std::string>> keys;
    if (!sizeKnown)
        return keys;
    if (placement.State == TPlacementState::Normal) {
        keys.emplace_back("Width", std::to_string(placement.Width));
        keys.emplace_back("Height", std::to_string(placement.Height));
        keys.emplace_back("Left", std::to_string(placement.Left));
        keys.emplace_back("Top", std::to_string(placement.Top));
    }
    keys.emplace_back("WindowsState", std::to_string(static_cast<int>(placement.State)));
    for (size_t i = 0; i < placement.StackColumns.size(); ++i)
        keys.emplace_back("Col" + std::to_string(i), std::to_string(placement.StackColumns[i]));
    for (size_t i = 0; i < placement.ModuleColumns.size(); ++i)
        keys.emplace_back("ColMod" + std::to_string(i), std::to_string(placement.ModuleColumns[i]));
    return keys;
}
