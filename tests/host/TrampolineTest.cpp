/*
 * Checks the trampoline helpers on hand-assembled 32-bit x86 byte sequences placed at fixed
 * pretend addresses: kTarget for the routine being patched and kTrampoline for its relocated copy.
 * CoveredLength picks how many whole instructions cover the first five bytes. TrampolineSize and
 * BuildTrampoline then produce the copy with a closing jump back. JumpDestination decodes those
 * jumps so the tests compare absolute targets rather than raw displacements. Separate tests cover
 * the import jump stubs that IsImportJumpStub accepts, and the routines that EndsBeforeJump
 * refuses because they end before the five patched bytes.
 */
#include "report/intercept/Trampoline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kTarget = 0x00401000;
constexpr uint32_t kTrampoline = 0x00A00000;

// Reads a rel32 jump at offset at, with the code placed at base. The destination is counted from
// the end of the five-byte instruction, so it is base + at + 5 plus the signed displacement. The
// unsigned addition wraps, which gives the right result for backward jumps too.
uint32_t JumpDestination(const std::vector<uint8_t>& code, size_t at, uint32_t base) {
    EXPECT_EQ(code[at], 0xE9);
    int32_t displacement;
    // memcpy is used because at + 1 need not be aligned.
    std::memcpy(&displacement, code.data() + at + 1, 4);
    return base + static_cast<uint32_t>(at) + 5 + static_cast<uint32_t>(displacement);
}

} // namespace

TEST(Trampoline, CopiesWholeInstructionsAndJumpsBack) {
    // push ebp; mov ebp, esp; sub esp, 0x18; ...
    const std::vector<uint8_t> code = {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x18, 0x90, 0x90};
    // The prologue is push (1 byte), mov (2) and sub (3). The first two give only 3 bytes, short
    // of five, so the sub is taken whole and the length is 6, not 5.
    const size_t covered = CoveredLength(code.data(), code.size());
    EXPECT_EQ(covered, 6u);
    std::vector<uint8_t> t = BuildTrampoline(code.data(), covered, kTarget, kTrampoline);
    // Six copied bytes plus a five-byte jump back make 11.
    ASSERT_EQ(t.size(), 11u);
    EXPECT_TRUE(std::equal(code.begin(), code.begin() + 6, t.begin()));
    // The jump back must land on kTarget + 6, the first byte left uncopied in the original.
    EXPECT_EQ(JumpDestination(t, 6, kTrampoline), kTarget + 6);
}

TEST(Trampoline, ShortJumpOutOfTheCopyGoesThroughAStub) {
    // push ebp; jz +5 (beyond the copy); mov ebp, esp; ...
    const std::vector<uint8_t> code = {0x55, 0x74, 0x05, 0x89, 0xE5, 0x90, 0x90, 0x90, 0xC3};
    // push (1), jz rel8 (2) and mov (2) reach exactly five, so covered is 5 and the trailing nops
    // are not taken.
    const size_t covered = CoveredLength(code.data(), code.size());
    ASSERT_EQ(covered, 5u);
    // Five copied bytes, the five-byte closing jump and a five-byte stub for the short jump that
    // leaves the copy make 15.
    EXPECT_EQ(TrampolineSize(code.data(), covered), 15u);
    std::vector<uint8_t> t = BuildTrampoline(code.data(), covered, kTarget, kTrampoline);
    ASSERT_EQ(t.size(), 15u);
    EXPECT_EQ(t[1], 0x74);
    // The rel8 displacement in the copy counts from the end of the jz at offset 3, so the stub
    // starts at 3 plus that signed byte.
    const size_t stub = 3 + static_cast<int8_t>(t[2]);
    EXPECT_EQ(stub, 10u) << "the first stub follows the closing jump";
    // In the original, the jz sits at offset 1 and ends at 3, so +5 reaches offset 8; the stub
    // must jump to kTarget + 8.
    EXPECT_EQ(JumpDestination(t, stub, kTrampoline), kTarget + 8) << "where jz went";
    // The closing jump sits right after the five copied bytes.
    EXPECT_EQ(JumpDestination(t, 5, kTrampoline), kTarget + 5);
}

TEST(Trampoline, NearBranchesOutOfTheCopyKeepTheirDestination) {
    // call +0x10; jnz -0x100; a jump to itself stays inside the copy.
    const std::vector<uint8_t> code = {0xE8, 0x10, 0x00, 0x00, 0x00, 0x0F, 0x85,
                                       0x00, 0xFF, 0xFF, 0xFF, 0xEB, 0xFE, 0x90};
    // Only the five-byte call is copied. Its displacement is rewritten so that, counted from the
    // copy's end at kTrampoline + 5, it still reaches kTarget + 5 + 0x10, as in the original.
    std::vector<uint8_t> t = BuildTrampoline(code.data(), 5, kTarget, kTrampoline);
    int32_t displacement;
    std::memcpy(&displacement, t.data() + 1, 4);
    EXPECT_EQ(kTrampoline + 5 + static_cast<uint32_t>(displacement), kTarget + 5 + 0x10);

    // The six-byte jnz and the two-byte self-jump make 8 bytes starting at kTarget + 5. The jnz
    // ends at kTarget + 11 in the original and at kTrampoline + 6 in the copy.
    t = BuildTrampoline(code.data() + 5, 8, kTarget + 5, kTrampoline);
    std::memcpy(&displacement, t.data() + 2, 4);
    EXPECT_EQ(kTrampoline + 6 + static_cast<uint32_t>(displacement), kTarget + 11 - 0x100);
    EXPECT_EQ(t[6], 0xEB);
    EXPECT_EQ(t[7], 0xFE) << "a jump that stays inside the copy is left alone";
    // No stubs are needed: eight copied bytes plus the closing jump make 13.
    EXPECT_EQ(t.size(), 13u);
}

TEST(Trampoline, UndecodableBytesCountOneEach) {
    const std::vector<uint8_t> code = {0x0F, 0x04, 0x0F, 0x04, 0x0F, 0x04};
    // Each undecodable byte counts as one instruction, so five of the six already reach the
    // five-byte minimum.
    EXPECT_EQ(CoveredLength(code.data(), code.size()), 5u);
    EXPECT_EQ(CoveredLength(code.data(), 3), 3u) << "never past the bytes there are";
}

// The same six-byte indirect jump through an address slot (FF 25 and four bytes) is accepted with
// either of the first two trailing pairs and rejected when CC CC follows it.
TEST(Trampoline, ImportJumpStubs) {
    const uint8_t delphi[8] = {0xFF, 0x25, 1, 2, 3, 4, 0x8B, 0xC0};
    const uint8_t gnu[8] = {0xFF, 0x25, 1, 2, 3, 4, 0x90, 0x90};
    const uint8_t other[8] = {0xFF, 0x25, 1, 2, 3, 4, 0xCC, 0xCC};
    EXPECT_TRUE(IsImportJumpStub(delphi));
    EXPECT_TRUE(IsImportJumpStub(gnu));
    EXPECT_FALSE(IsImportJumpStub(other));
}

// Each case is six bytes, and refused tells whether a routine that ends with a ret or an
// unconditional jmp before the fifth byte would let the patch spill into what follows. Padding
// after the end, such as int3 or instructions that change nothing, is accepted. Instructions that
// do change state are refused. Calls and conditional jumps do not end the routine.
TEST(Trampoline, ARoutineThatEndsInsideTheJumpIsRefusedUnlessPaddingFollows) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        bool refused;
    };
    const Case cases[] = {
        {"ret, then the next routine", {0xC3, 0x55, 0x89, 0xE5, 0x90, 0x90}, true},
        {"xor eax, eax; ret; next routine", {0x31, 0xC0, 0xC3, 0x55, 0x89, 0xE5}, true},
        {"jmp rel8 out, then code", {0xEB, 0x10, 0x55, 0x89, 0xE5, 0x90}, true},
        {"jmp [eax] (FF /4), then code", {0xFF, 0x20, 0x53, 0x56, 0x57, 0x90}, true},
        {"ret 8, then code", {0xC2, 0x08, 0x00, 0x53, 0x90, 0x90}, true},
        {"ret, then int3 padding", {0xC3, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, false},
        {"ret, then nop and lea esi, [esi+0]", {0xC3, 0x90, 0x8D, 0x76, 0x00, 0x55}, false},
        {"ret, then lea esi, [esi+eiz+0]", {0xC3, 0x8D, 0x74, 0x26, 0x00, 0x55}, false},
        {"ret, then xchg ax, ax and nop", {0xC3, 0x66, 0x90, 0x90, 0x90, 0x55}, false},
        {"ret, then nopl [eax]", {0xC3, 0x0F, 0x1F, 0x40, 0x00, 0x55}, false},
        {"ret, then lea esi, [edi+0] (not a no-op)", {0xC3, 0x8D, 0x77, 0x00, 0x90, 0x90}, true},
        {"ret, then mov esi, edi (not a no-op)", {0xC3, 0x89, 0xFE, 0x90, 0x90, 0x55}, true},
        {"an ordinary prologue", {0x55, 0x89, 0xE5, 0x83, 0xEC, 0x18}, false},
        {"a jump ending exactly at 5", {0x90, 0x90, 0x90, 0xEB, 0xFE, 0x55}, false},
        {"a call is no end", {0xE8, 1, 2, 3, 4, 0x55}, false},
        {"a conditional jump is no end", {0x74, 0x10, 0x55, 0x89, 0xE5, 0x90}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EndsBeforeJump(c.code.data(), c.code.size()), c.refused) << c.what;
}
