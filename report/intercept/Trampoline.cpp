/*
 * Moves the first instructions of a routine so that a 5-byte relative jump can overwrite them.
 * CoveredLength picks how many whole instructions the jump spans, and EndsBeforeJump says whether
 * the routine stops inside those bytes. TrampolineSize and BuildTrampoline then lay out the copied
 * bytes, a jump back to the rest of the routine, and one stub for each short branch that leaves
 * the copy. Both walk the copy through ForEachBranchOut, so the size and the bytes agree on which
 * branches get a stub. Addresses are 32-bit, and their arithmetic wraps modulo 2^32.
 */
#include "report/intercept/Trampoline.h"

#include "report/intercept/InstructionLength.h"

#include <cstring>

namespace {

bool IsShortJump(uint8_t opcode) {
    return (opcode >= 0x70 && opcode <= 0x7F) || (opcode >= 0xE0 && opcode <= 0xE3) ||
           opcode == 0xEB;
}

// Where the relative displacement of a branch lies in the instruction, and its
// width; 0 for an instruction that is no relative branch.
size_t BranchDisplacement(const uint8_t* code, const TInstruction& instruction, size_t& width) {
    // Returns the displacement's offset and sets the width: 1 for a two-byte short jump, 4 at op+1
    // for the five-byte near call or jump, and 4 at op+2 for the six-byte two-byte conditional
    // jump. A form with any other length counts as no branch.
    const size_t op = instruction.PrefixLength;
    if (IsShortJump(code[op]) && instruction.Length == op + 2) {
        width = 1;
        return op + 1;
    }
    if ((code[op] == 0xE8 || code[op] == 0xE9) && instruction.Length == op + 5) {
        width = 4;
        return op + 1;
    }
    if (code[op] == 0x0F && instruction.Length == op + 6 && code[op + 1] >= 0x80 &&
        code[op + 1] <= 0x8F) {
        width = 4;
        return op + 2;
    }
    width = 0;
    return 0;
}

size_t LengthAt(const uint8_t* code, size_t available, TInstruction& instruction) {
    // A byte that does not decode counts as one byte, so the scan still moves on. The cleared
    // instruction has no prefix and length 1, so it is never taken for a branch.
    if (!DecodeInstruction(code, available, instruction)) {
        instruction = TInstruction();
        instruction.Length = 1;
    }
    return instruction.Length;
}

int32_t Displacement(const uint8_t* at, size_t width) {
    // A 1-byte displacement is sign-extended. memcpy reads the 4-byte one without needing
    // alignment.
    if (width == 1)
        return static_cast<int8_t>(at[0]);
    int32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

// Whether a branch at offset i of the copy leaves the copied bytes.
bool LeavesCopy(const uint8_t* code, size_t i, const TInstruction& instruction, size_t covered,
                size_t displacementAt, size_t width) {
    // The destination is an offset from the copy's start, counted from the instruction's end. At
    // i=0, with length 2, displacement +10 and 6 covered bytes, it is 12, which is outside. At i=3
    // with displacement -3 it is 2, which is inside.
    const int64_t destination = static_cast<int64_t>(i + instruction.Length) +
                                Displacement(code + i + displacementAt, width);
    return destination < 0 || destination >= static_cast<int64_t>(covered);
}

// An instruction after which the routine does not go on to the next byte.
bool EndsFlow(const uint8_t* code, const TInstruction& instruction) {
    const uint8_t* op = code + instruction.PrefixLength;
    const size_t rest = instruction.Length - instruction.PrefixLength;
    switch (op[0]) {
    case 0xC2:
    case 0xC3:
    case 0xCA:
    case 0xCB:
    case 0xCF: // returns
    case 0xE9:
    case 0xEA:
    case 0xEB: // jumps
        return true;
    case 0xFF: // jmp through a register or memory (/4, /5)
        return rest >= 2 && (((op[1] >> 3) & 7) == 4 || ((op[1] >> 3) & 7) == 5);
    case 0x0F: // ud2
        return rest >= 2 && op[1] == 0x0B;
    default:
        return false;
    }
}

// The filler that assemblers put between routines: nop and int3, the multi-byte
// nops, "mov r, r" and "lea r, [r + 0]".
bool IsPadding(const uint8_t* code, const TInstruction& instruction) {
    // Only the prefixes that multi-byte nops carry are allowed. Any other prefix makes the
    // instruction real code.
    for (size_t i = 0; i < instruction.PrefixLength; ++i)
        if (code[i] != 0x66 && code[i] != 0x2E)
            return false;
    const uint8_t* op = code + instruction.PrefixLength;
    const size_t rest = instruction.Length - instruction.PrefixLength;
    if (rest == 1)
        return op[0] == 0x90 || op[0] == 0xCC;
    if (op[0] == 0x0F)
        return rest >= 3 && op[1] == 0x1F && ((op[2] >> 3) & 7) == 0;
    if (rest < 2)
        return false;
    const uint8_t modrm = op[1], mod = modrm >> 6, reg = (modrm >> 3) & 7, rm = modrm & 7;
    if (op[0] == 0x89 || op[0] == 0x8B)
        return rest == 2 && mod == 3 && reg == rm;
    // A register-to-register form (mod 3) cannot be this filler. Neither can mod 0 with rm 5,
    // which addresses memory without a base register.
    if (op[0] != 0x8D || mod == 3 || (mod == 0 && rm == 5))
        return false;
    size_t at = 2;
    uint8_t base = rm;
    if (rm == 4) { // a SIB byte: no index, the register as base
        const uint8_t sib = op[2];
        if (((sib >> 3) & 7) != 4)
            return false;
        base = sib & 7;
        at = 3;
    }
    for (size_t i = at; i < rest; ++i) // the displacement is 0
        if (op[i] != 0)
            return false;
    // The lea leaves the register unchanged only when it loads the address of that same register
    // with no offset.
    return base == reg;
}

} // namespace

bool EndsBeforeJump(const uint8_t* code, size_t available) {
    // Steps one instruction at a time through the first 5 bytes. A byte that does not decode is
    // skipped as one byte and never ends the flow.
    size_t at = 0;
    while (at < 5 && at < available) {
        TInstruction instruction;
        const bool decoded = DecodeInstruction(code + at, available - at, instruction);
        at += decoded ? instruction.Length : 1;
        if (!decoded || !EndsFlow(code + at - instruction.Length, instruction))
            continue;
        // Only padding may follow inside the jump's bytes.
        while (at < 5) {
            // Real code lies under the jump if the bytes run out, a byte does not decode, or a
            // non-padding instruction appears before offset 5. A one-byte return followed by four
            // one-byte nops gives false; followed by a two-byte instruction, it gives true.
            if (at >= available || !DecodeInstruction(code + at, available - at, instruction) ||
                !IsPadding(code + at, instruction))
                return true;
            at += instruction.Length;
        }
        return false;
    }
    return false;
}

size_t CoveredLength(const uint8_t* code, size_t available, bool* whole) {
    if (whole)
        *whole = true;
    size_t covered = 0;
    // Stops at the first instruction boundary at or past 5, so instructions of 1, 2 and 3 bytes
    // give 6 and no instruction is split. When available runs out first, the result can be under
    // 5.
    while (covered < 5 && covered < available) {
        TInstruction instruction;
        if (!DecodeInstruction(code + covered, available - covered, instruction)) {
            instruction.Length = 1;
            if (whole)
                *whole = false;
        }
        covered += instruction.Length;
    }
    return covered;
}

namespace {

// Calls visit(offset, instruction length, displacement offset, width) for every
// relative branch among the covered bytes whose destination lies outside them.
template <class Visit> void ForEachBranchOut(const uint8_t* code, size_t covered, Visit visit) {
    for (size_t i = 0; i < covered;) {
        TInstruction instruction;
        const size_t length = LengthAt(code + i, covered - i, instruction);
        size_t width = 0;
        const size_t at = BranchDisplacement(code + i, instruction, width);
        // Branches that land inside the copy keep their displacement, because their distance does
        // not change in the new place.
        if (width && LeavesCopy(code, i, instruction, covered, at, width))
            visit(i, length, at, width);
        i += length;
    }
}

} // namespace

size_t TrampolineSize(const uint8_t* code, size_t covered) {
    // The copy plus the 5-byte jump back, and 5 more bytes for each short branch that leaves the
    // copy. For example, 6 covered bytes with one such branch need 16. Near branches are patched
    // in place and add nothing.
    size_t size = covered + 5;
    ForEachBranchOut(code, covered, [&](size_t, size_t, size_t, size_t width) {
        if (width == 1)
            size += 5;
    });
    return size;
}

std::vector<uint8_t> BuildTrampoline(const uint8_t* code, size_t covered, uint32_t targetAddress,
                                     uint32_t trampolineAddress) {
    std::vector<uint8_t> out(TrampolineSize(code, covered));
    std::memcpy(out.data(), code, covered);
    // Stubs follow the closing jump, in the order ForEachBranchOut visits the branches, which
    // matches the count in TrampolineSize.
    size_t stub = covered + 5;
    ForEachBranchOut(code, covered, [&](size_t i, size_t length, size_t at, size_t width) {
        const uint32_t next = static_cast<uint32_t>(i + length);
        // The original absolute destination: the routine's address plus the instruction's end plus
        // its displacement.
        const uint32_t destination =
            targetAddress + next + static_cast<uint32_t>(Displacement(code + i + at, width));
        if (width == 1) {
            // The short jump reaches a stub that jumps on to the destination.
            EncodeJump(out.data() + stub, trampolineAddress + static_cast<uint32_t>(stub),
                       destination);
            // The short branch's new byte points from its own end to the stub. A branch at 0 with
            // length 2 and a stub at 11 gets 9.
            out[i + at] = static_cast<uint8_t>(stub - next);
            stub += 5;
        } else {
            // A near branch keeps its absolute destination by measuring the distance from its new
            // end inside the trampoline.
            const uint32_t moved = destination - (trampolineAddress + next);
            std::memcpy(out.data() + i + at, &moved, 4);
        }
    });
    EncodeJump(out.data() + covered, trampolineAddress + static_cast<uint32_t>(covered),
               targetAddress + static_cast<uint32_t>(covered));
    return out;
}

void EncodeJump(uint8_t* out, uint32_t at, uint32_t destination) {
    // The displacement is relative to the end of the 5-byte jump: from 0x1000 to 0x1010 it is
    // 0x0B. A backward jump wraps modulo 2^32.
    const uint32_t displacement = destination - at - 5;
    out[0] = 0xE9;
    std::memcpy(out + 1, &displacement, 4);
}

bool IsImportJumpStub(const uint8_t* bytes8) {
    // Only the opcode, the indirect form and the filler are checked. Bytes 2..5, the slot's
    // address, may hold anything.
    return bytes8[0] == 0xFF && bytes8[1] == 0x25 &&
           ((bytes8[6] == 0x8B && bytes8[7] == 0xC0) || (bytes8[6] == 0x90 && bytes8[7] == 0x90));
}
