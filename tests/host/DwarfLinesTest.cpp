#include "tools/DwarfLines.h"

#include "framework/Classes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// One DWARF 4 line program unit with the file "a.cpp"; headerSlack shortens the
// header length that the unit states.
std::vector<uint8_t> Unit(const std::vector<uint8_t>& program, uint32_t headerSlack = 0) {
    const std::vector<uint8_t> header = {1,   1,   1,   static_cast<uint8_t>(-5),
                                         14,  13, // min_inst .. opcode_base
                                         0,   1,   1,   1,
                                         1,   0,   0,   0,
                                         1,   0,   0,   1, // standard opcode lengths
                                         0,                // no include directories
                                         'a', '.', 'c', 'p',
                                         'p', 0,   0,   0,
                                         0, // one file
                                         0};
    std::vector<uint8_t> unit;
    AppendU16(unit, 4);
    AppendU32(unit, static_cast<uint32_t>(header.size()) - headerSlack);
    unit.insert(unit.end(), header.begin(), header.end());
    unit.insert(unit.end(), program.begin(), program.end());
    std::vector<uint8_t> section;
    AppendU32(section, static_cast<uint32_t>(unit.size()));
    section.insert(section.end(), unit.begin(), unit.end());
    return section;
}

std::vector<TDwarfRow> Rows(const std::vector<uint8_t>& section) {
    TDwarfSections s;
    s.Line = section.data();
    s.LineSize = section.size();
    return ReadDwarfLines(s);
}

const std::vector<uint8_t> kSetAddress = {0x00, 0x05, 0x02, 0x00, 0x10, 0x40, 0x00};
const std::vector<uint8_t> kEndSequence = {0x00, 0x01, 0x01};

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

TEST(DwarfLines, ReadsTheRowsOfAProgram) {
    // advance_line 3, copy, a special opcode (line +1, address +2), advance_pc 4.
    const auto rows =
        Rows(Unit(Join({kSetAddress, {0x03, 0x03, 0x01, 0x2F, 0x02, 0x04}, kEndSequence})));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Address, 0x401000u);
    EXPECT_EQ(rows[0].File, "a.cpp");
    EXPECT_EQ(rows[0].Line, 4);
    EXPECT_EQ(rows[1].Address, 0x401002u);
    EXPECT_EQ(rows[1].Line, 5);
    EXPECT_EQ(rows[2].Address, 0x401006u);
    EXPECT_TRUE(rows[2].EndSequence);
}

TEST(DwarfLines, LengthsThatReachPastTheUnitAreRefused) {
    struct TCase {
        const char* What;
        std::vector<uint8_t> Section;
        const char* Reason;
    };
    const TCase cases[] = {
        // A length near 2^64 once wrapped the seek back and looped for ever.
        {"extended opcode of length 2^64 - 16",
         Unit(Join({kSetAddress,
                    {0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01}})),
         "an extended opcode runs past the unit"},
        {"extended opcode longer than the unit", Unit(Join({kSetAddress, {0x00, 0x09, 0x01}})),
         "an extended opcode runs past the unit"},
        {"extended opcode of length 0", Unit({0x00, 0x00, 0x01}),
         "an extended opcode runs past the unit"},
        {"address cut short by its opcode's length",
         Unit({0x00, 0x03, 0x02, 0x00, 0x10, 0x40, 0x00, 0x01}),
         "an address of another size, or cut short"},
        {"header longer than its stated length", Unit(Join({kSetAddress, kEndSequence}), 4),
         "the header runs past its own length"},
        {"unit longer than the section",
         {0x40, 0x00, 0x00, 0x00, 0x04, 0x00},
         "a unit is longer than the section"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        try {
            Rows(c.Section);
            ADD_FAILURE() << "read without complaint";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("DWARF line table: ") + c.Reason);
        }
    }
}

TEST(DwarfLines, LineStepsOfAnySizeWrapInsteadOfOverflowing) {
    // +2^62 four times (ten-byte numbers), then a special opcode: 1 + 2^64 + 1.
    const std::vector<uint8_t> plus2pow62 = {0x03, 0x80, 0x80, 0x80, 0x80, 0x80,
                                             0x80, 0x80, 0x80, 0xC0, 0x00};
    // -2^62 in nine bytes: the sign reaches the top bit.
    const std::vector<uint8_t> minus2pow62 = {0x03, 0x80, 0x80, 0x80, 0x80,
                                              0x80, 0x80, 0x80, 0x80, 0x40};
    const auto rows = Rows(Unit(Join({kSetAddress,
                                      plus2pow62,
                                      plus2pow62,
                                      plus2pow62,
                                      plus2pow62,
                                      {0x2F},
                                      minus2pow62,
                                      minus2pow62,
                                      {0x01},
                                      kEndSequence})));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].Line, 2);
    EXPECT_EQ(rows[1].Line, 2) << "-2^63 is a whole turn of the low 32 bits";
}
