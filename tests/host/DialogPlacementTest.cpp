// The dialog's placement as the shared "VantorLog.ini" holds it: every value
// falls back to its default when it is no number the dialog can use, and the
// form is moved onto the screen.
#include "report/dialogs/DialogPlacement.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TDialogPlacement Read(const std::map<std::string, std::string>& file, int extra = 34) {
    return ReadPlacement(
        [&file](const std::string& key) {
            auto found = file.find(key);
            return found == file.end() ? std::string() : found->second;
        },
        1280, 1024, extra);
}

TEST(DialogPlacement, NoFileOpensTheDefaultSizeCentred) {
    const TDialogPlacement p = Read({});
    EXPECT_EQ(p.Width, 745);
    EXPECT_EQ(p.Height, 468);
    EXPECT_EQ(p.Left, (1280 - 745) / 2);
    EXPECT_EQ(p.Top, (1024 - 468 - 34) / 2);
    EXPECT_EQ(p.State, TPlacementState::Normal);
    EXPECT_EQ(p.StackColumns[4], 200);
    EXPECT_EQ(p.ModuleColumns[5], 712);
}

TEST(DialogPlacement, ValuesThatAreNoNumbersOrStatesTheDialogCannotShowAreDefaults) {
    const struct {
        const char* Key;
        const char* Value;
    } cases[] = {
        {"Width", "abc"},
        {"Width", "12x"},
        {"Width", "-5"},
        {"Height", ""},
        {"Width", "99999999999999999999"},
        {"WindowsState", "6"},
        {"WindowsState", "x"},
    };
    for (const auto& c : cases) {
        const TDialogPlacement p = Read({{c.Key, c.Value}});
        EXPECT_EQ(p.Width, 745) << c.Key << "=" << c.Value;
        EXPECT_EQ(p.Height, 468) << c.Key << "=" << c.Value;
        EXPECT_EQ(p.State, TPlacementState::Normal) << c.Key << "=" << c.Value;
    }
    EXPECT_EQ(Read({{"WindowsState", " 3 "}}).State, TPlacementState::Maximised);
    EXPECT_EQ(Read({{"Col2", "zz"}, {"ColMod6", "44"}}).StackColumns[2], 126);
    EXPECT_EQ(Read({{"Col2", "zz"}, {"ColMod6", "44"}}).ModuleColumns[6], 44);
}

TEST(DialogPlacement, TheFormIsMovedOntoTheScreen) {
    const TDialogPlacement low = Read({{"Left", "1000"}, {"Top", "900"}});
    EXPECT_EQ(low.Left, 1280 - 745);
    EXPECT_EQ(low.Top, 1024 - 468 - 34);
    const TDialogPlacement negative = Read({{"Left", "-40"}, {"Top", "-3"}});
    EXPECT_EQ(negative.Left, 0);
    EXPECT_EQ(negative.Top, 0);
    const TDialogPlacement huge = Read({{"Width", "3000"}, {"Height", "2000"}});
    EXPECT_EQ(huge.Left, 0);
    EXPECT_EQ(huge.Top, 0);
}

TEST(DialogPlacement, TheSizeIsWrittenOnlyInTheNormalState) {
    TDialogPlacement p;
    EXPECT_TRUE(PlacementKeys(p, false).empty()) << "no width recorded: nothing written";
    p.State = TPlacementState::Maximised;
    auto keys = PlacementKeys(p, true);
    EXPECT_EQ(keys.front(), (std::pair<std::string, std::string>("WindowsState", "3")));
    p.State = TPlacementState::Normal;
    p.Width = 800;
    keys = PlacementKeys(p, true);
    EXPECT_EQ(keys.front(), (std::pair<std::string, std::string>("Width", "800")));
    EXPECT_EQ(keys.size(), 5u + 6u + 7u);
}

} // namespace
