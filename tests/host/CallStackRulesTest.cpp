/*
 * Table-driven checks of three call-stack helpers. MatchCallForm looks at the seven bytes before a
 * return address and names the call instruction that ends there and where it starts, asking a
 * callback whether an absolute pointer operand is readable. SplitExportName splits an export name
 * into a kind and unit, class and procedure names. FindHoldingExport searches exports sorted by
 * address for one whose range holds a given address. Each case row carries its own expectations
 * and a label that is printed when a check fails.
 */
#include "report/content/CallStackRules.h"

#include <gtest/gtest.h>

#include <vector>

TEST(CallStackRules, CallFormsBeforeAReturnAddress) {
    const uint8_t n = 0x90; // filler that matches nothing
    struct {
        const char* what;
        std::vector<uint8_t> before; // the 7 bytes before the return address
        bool pointerReadable;
        TCallForm form;
        // Index within the seven bytes where the matched call starts, so the call's length is 7
        // minus it: for "call rel32", E8 sits at index 2 and the instruction is 5 bytes.
        uint32_t offset;
    } const cases[] = {
        {"call rel32", {n, n, 0xE8, 1, 2, 3, 4}, true, kCallDirect, 2},
        {"call eax", {n, n, n, n, n, 0xFF, 0xD0}, true, kCallRegister, 5},
        {"call edi", {n, n, n, n, n, 0xFF, 0xD7}, true, kCallRegister, 5},
        {"call [eax]", {n, n, n, n, n, 0xFF, 0x10}, true, kCallThroughRegister, 5},
        {"call [esi]", {n, n, n, n, n, 0xFF, 0x16}, true, kCallThroughRegister, 5},
        {"call [eax+8]", {n, n, n, n, 0xFF, 0x50, 0x08}, true, kCallRegisterDisp8, 4},
        {"call [ebp-4]", {n, n, n, n, 0xFF, 0x55, 0xFC}, true, kCallRegisterDisp8, 4},
        {"call [ebx+disp32]", {n, 0xFF, 0x93, 1, 2, 3, 4}, true, kCallRegisterDisp32, 1},
        {"call [esp]", {n, n, n, n, 0xFF, 0x14, 0x24}, true, kCallThroughEsp, 4},
        {"call [esp+8]", {n, n, n, 0xFF, 0x54, 0x24, 0x08}, true, kCallEspDisp8, 3},
        {"call [esp+disp32]", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, true, kCallEspDisp32, 0},
        {"call [ptr], readable", {n, 0xFF, 0x15, 1, 2, 3, 4}, true, kCallAbsolutePointer, 1},
        {"call [ptr], pointer unreadable", {n, 0xFF, 0x15, 1, 2, 3, 4}, false, kNoCall, 0},
        {"FF 54 where form 4 looks is no form 4", {n, n, n, n, 0xFF, 0x54, 0x24}, true, kNoCall, 0},
        {"FF 14 24 only with the SIB", {n, n, n, n, n, 0xFF, 0x14}, true, kNoCall, 0},
        {"ESP is no register form", {n, n, n, n, n, 0xFF, 0x14}, true, kNoCall, 0},
        {"nothing", {n, n, n, n, n, n, n}, true, kNoCall, 0},
        {"form 1 is tested first", {n, n, 0xE8, n, n, 0xFF, 0xD0}, true, kCallDirect, 2},
    };
    for (const auto& c : cases) {
        // Starts at a value no case expects; it is compared only when a form matched, because a
        // kNoCall result gives it no meaning.
        uint32_t offset = 99;
        bool asked = false;
        const TCallForm form = MatchCallForm(
            c.before.data(),
            [&](uint32_t pointer) {
                asked = true;
                // The operand bytes 1, 2, 3, 4 read little-endian give 0x04030201; every row whose
                // operand is a pointer uses those bytes, so any call of the callback must pass
                // this value.
                EXPECT_EQ(pointer, 0x04030201u) << c.what;
                return c.pointerReadable;
            },
            offset);
        EXPECT_EQ(form, c.form) << c.what;
        if (form != kNoCall) {
            EXPECT_EQ(offset, c.offset) << c.what;
        }
    }
}

TEST(CallStackRules, ExportNames) {
    struct {
        const char* name;
        uint8_t kind;
        const char* unit;
        const char* className;
        const char* procedure;
    } const cases[] = {
        {"@Forms@TApplication@HandleException$qqrp14System@TObject", 3, "Forms.cpp", "TApplication",
         "HandleException"},
        {"@Unit1@Run$qqrv", 3, "Unit1.cpp", "", "Run"},
        // A trailing "@" before the "$" goes: the class reads as the procedure.
        {"@Forms@TApplication@$bctr$qqrv", 3, "Forms.cpp", "", "TApplication"},
        {"@Sys@@Init$qqrv", 3, "Sys.cpp", "", "_Init"},
        {"@NoDollar", 2, "", "", "_NoDollar"},
        {"@$xp$Something", 2, "", "", "_$xp$Something"},
        {"Forms.TApplication.Run", 3, "Forms.cpp", "TApplication", "Run"},
        {"Forms.Run@8", 3, "Forms.cpp", "", "Run"},
        {"a.b.c.d", 1, "", "", ""},
        {"GetTickCount", 2, "", "", "GetTickCount"},
        {"?Mangled@@YAXXZ", 1, "", "", ""},
    };
    for (const auto& c : cases) {
        // Rows of kind 3 are those with a unit, whose name is the first part with ".cpp" appended,
        // as in "Forms" giving "Forms.cpp"; parts that are absent compare as empty strings.
        TExportName split = SplitExportName(c.name);
        EXPECT_EQ(split.Kind, c.kind) << c.name;
        EXPECT_EQ(split.UnitName, c.unit) << c.name;
        EXPECT_EQ(split.ClassName, c.className) << c.name;
        EXPECT_EQ(split.ProcedureName, c.procedure) << c.name;
    }
}

TEST(CallStackRules, TheSearchGoesOnToTheLowestExportThatHoldsTheAddress) {
    using TRanges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* what;
        // Each range counts both ends: (0x1030, 0x20) holds 0x1030 through 0x1050, as the "both
        // ends count" row shows.
        TRanges exports; // sorted by address: (address, size)
        uint32_t address;
        // -1 when no export holds the address, including an empty list.
        int64_t index;
    };
    const Case cases[] = {
        // The middle export is met first; the first one holds the address too.
        {"overlapping estimates", {{0x1000, 0x40}, {0x1030, 0x20}, {0x1060, 0x10}}, 0x1035, 0},
        {"one holder", {{0x1000, 0x10}, {0x1030, 0x20}, {0x1060, 0x10}}, 0x1035, 1},
        {"both ends count", {{0x1000, 0x10}, {0x1030, 0x20}}, 0x1050, 1},
        {"the start of the next", {{0x1000, 0x10}, {0x1030, 0x20}}, 0x1030, 1},
        {"between two", {{0x1000, 0x10}, {0x1030, 0x20}}, 0x1020, -1},
        {"before all", {{0x1000, 0x10}}, 0x0FFF, -1},
        {"beyond all", {{0x1000, 0x10}, {0x1030, 0x20}}, 0x1051, -1},
        {"no exports", {}, 0x1000, -1},
        // A binary search: a holder it never visits (the long first export) is
        // not found; the lowest holder among those it narrows down to is.
        {"a long first export under short ones",
         {{0x1000, 0x100}, {0x1010, 4}, {0x1020, 4}, {0x1030, 4}, {0x1040, 4}},
         0x1032,
         3},
    };
    for (const Case& c : cases) {
        // The search sees the exports only through this callback and the count, so the test owns
        // the storage.
        const auto rangeOf = [&](size_t i) { return c.exports[i]; };
        EXPECT_EQ(FindHoldingExport(c.exports.size(), rangeOf, c.address), c.index) << c.what;
    }
}
