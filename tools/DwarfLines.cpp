/*
 * Decodes a DWARF line section (versions 2 to 5, 32-bit format) into a flat list of rows: address,
 * file base name, line and end-of-sequence flag. ReadDwarfLines takes the section one unit at a
 * time, each in its own bounded reader. It reads the header parameters and the file table, through
 * ReadEntriesV5 and ReadForm for version 5 or null-terminated lists before that, then runs the
 * line-number state machine. A row is emitted on special opcodes, copy and end of sequence. Broken
 * input throws std::runtime_error through Fail; units of other versions are skipped.
 */
#include "tools/DwarfLines.h"

#include "framework/Classes.h"

#include <stdexcept>

namespace {

[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error("DWARF line table: " + what);
}

// Turns a failed read into an exception, so callers get a value or never return.
uint64_t Uleb(TByteReader& r) {
    uint64_t value;
    if (!r.ReadULEB128(value))
        Fail("a number runs past the data or past 64 bits");
    return value;
}

int64_t Sleb(TByteReader& r) {
    int64_t value;
    if (!r.ReadSLEB128(value))
        Fail("a number runs past the data or past 64 bits");
    return value;
}

std::string CString(TByteReader& r) {
    std::string s;
    // Stops at the terminating zero or at the end of the data; a string cut short comes back
    // without error.
    for (uint8_t c; r.ReadU8(c) && c;)
        s += static_cast<char>(c);
    return s;
}

std::string StringAt(const uint8_t* section, size_t size, uint32_t offset) {
    // A missing section or an offset past its end throws; a string with no terminator ends at the
    // section's end.
    if (!section || offset >= size)
        Fail("a string offset is outside its section");
    std::string s;
    for (size_t i = offset; i < size && section[i]; ++i)
        s += static_cast<char>(section[i]);
    return s;
}

std::string BaseName(const std::string& path) {
    // Keeps what follows the last slash of either kind: "src/a/b.cpp" gives "b.cpp".
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One attribute value of a v5 directory or file entry; strings are returned.
std::string ReadForm(TByteReader& r, uint64_t form, const TDwarfSections& s, uint64_t& number) {
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    // Numeric forms set number; forms that are only skipped leave it 0 and return an empty string.
    number = 0;
    switch (form) {
    case 0x08:
        return CString(r); // string
    case 0x1f:
        if (!r.ReadU32(u32))
            Fail("truncated");
        return StringAt(s.LineStr, s.LineStrSize, u32); // line_strp
    case 0x0e:
        if (!r.ReadU32(u32))
            Fail("truncated");
        return StringAt(s.Str, s.StrSize, u32); // strp
    case 0x0f:
        number = Uleb(r);
        return ""; // udata
    case 0x0b:
        if (!r.ReadU8(u8))
            Fail("truncated");
        number = u8;
        return ""; // data1
    case 0x05:
        if (!r.ReadU16(u16))
            Fail("truncated");
        number = u16;
        return "";
    case 0x06:
        if (!r.ReadU32(u32))
            Fail("truncated");
        number = u32;
        return "";
    case 0x07:
        if (!r.Skip(8))
            Fail("truncated");
        return "";
    case 0x1e:
        if (!r.Skip(16))
            Fail("truncated");
        return ""; // data16 (MD5)
    case 0x09: {   // block
        const uint64_t length = Uleb(r);
        // The length is checked before the cast, so an oversized value cannot be cut down to a
        // small size_t.
        if (length > r.Remaining() || !r.Skip(static_cast<size_t>(length)))
            Fail("truncated");
        return "";
    }
    default:
        Fail("unsupported form " + std::to_string(form));
    }
}

std::vector<std::string> ReadEntriesV5(TByteReader& r, const TDwarfSections& s) {
    uint8_t formatCount;
    if (!r.ReadU8(formatCount))
        Fail("truncated");
    std::vector<std::pair<uint64_t, uint64_t>> formats;
    // Each format is a pair of content type and form, read in this order for every entry.
    for (int i = 0; i < formatCount; ++i) {
        uint64_t type = Uleb(r);
        formats.push_back({type, Uleb(r)});
    }
    uint64_t count = Uleb(r);
    // Caps the count at the bytes left, so a corrupt count fails early instead of looping for
    // long.
    if (count > r.Remaining())
        Fail("too many entries");
    std::vector<std::string> names;
    for (uint64_t i = 0; i < count; ++i) {
        std::string path;
        for (auto [type, form] : formats) {
            uint64_t number;
            std::string text = ReadForm(r, form, s, number);
            if (type == 1) // DW_LNCT_path
                path = text;
        }
        // An entry without a path attribute gives an empty name.
        names.push_back(BaseName(path));
    }
    return names;
}

} // namespace

std::vector<TDwarfRow> ReadDwarfLines(const TDwarfSections& s) {
    std::vector<TDwarfRow> rows;
    TByteReader section(s.Line, s.LineSize);
    // A leftover shorter than a length field is ignored.
    while (section.Remaining() >= 4) {
        uint32_t unitLength;
        section.ReadU32(unitLength);
        if (unitLength == 0xFFFFFFFF)
            Fail("64-bit DWARF is not supported");
        // Null when the unit is longer than what is left; the unit then gets its own reader, so
        // nothing reads past it.
        const uint8_t* unitBytes = section.View(unitLength);
        if (!unitBytes)
            Fail("a unit is longer than the section");
        TByteReader r(unitBytes, unitLength);
        uint16_t version;
        if (!r.ReadU16(version))
            Fail("truncated");
        // Another version is skipped whole, since the section reader is already past this unit.
        if (version < 2 || version > 5)
            continue;
        uint8_t addressSize = 4, segmentSize = 0;
        if (version >= 5 && (!r.ReadU8(addressSize) || !r.ReadU8(segmentSize)))
            Fail("truncated");
        uint32_t headerLength;
        if (!r.ReadU32(headerLength))
            Fail("truncated");
        // header_length counts from just after itself to the first opcode.
        const size_t programStart = r.Position() + headerLength;
        uint8_t minInst, maxOps = 1, defaultIsStmt, lineRange, opcodeBase;
        int8_t lineBase;
        // A zero line range would divide by zero, and a zero opcode base would make the length
        // table's size underflow.
        if (!r.ReadU8(minInst) || (version >= 4 && !r.ReadU8(maxOps)) || !r.ReadU8(defaultIsStmt) ||
            !r.ReadBytes(&lineBase, 1) || !r.ReadU8(lineRange) || !r.ReadU8(opcodeBase) ||
            lineRange == 0 || opcodeBase == 0)
            Fail("the header is incomplete");
        // One operand count for each standard opcode 1 to opcodeBase - 1.
        std::vector<uint8_t> opcodeLengths(opcodeBase - 1u);
        if (!r.ReadBytes(opcodeLengths.data(), opcodeLengths.size()))
            Fail("truncated");
        std::vector<std::string> files;
        if (version >= 5) {
            // In version 5 file numbers count from 0, so files[0] is the first entry.
            ReadEntriesV5(r, s); // directories: only base names matter here
            files = ReadEntriesV5(r, s);
        } else {
            while (!CString(r).empty()) {
            }
            // Before version 5 the first file is number 1, so slot 0 is a placeholder.
            files.push_back(""); // file numbers start at 1
            for (std::string name; !(name = CString(r)).empty();) {
                // Directory index, modification time and length are read only to move past them.
                Uleb(r);
                Uleb(r);
                Uleb(r);
                files.push_back(BaseName(name));
            }
        }
        // The tables must end within header_length; any gap left is skipped by the Seek.
        if (r.Position() > programStart)
            Fail("the header runs past its own length");
        if (!r.Seek(programStart))
            Fail("the header is longer than the unit");
        uint64_t address = 0;
        uint64_t file = 1;
        uint64_t line = 1; // wraps, as the 32-bit line it ends in would
        // A file number outside the table gives an empty name instead of an error.
        auto fileName = [&] { return file < files.size() ? files[file] : std::string(); };
        auto emit = [&](bool end) {
            rows.push_back({static_cast<uint32_t>(address), fileName(),
                            static_cast<int32_t>(static_cast<uint32_t>(line)), end});
        };
        auto reset = [&] {
            address = 0;
            file = 1;
            line = 1;
        };
        while (!r.AtEnd()) {
            uint8_t op;
            // Cannot fail, as the loop checks AtEnd first.
            r.ReadU8(op);
            if (op >= opcodeBase) {
                // With opcode base 13, line base -5 and line range 14, opcode 75 gives adjusted
                // 62: address += (62 / 14 = 4) * minInst, and line += -5 + (62 % 14 = 6) = 1.
                uint8_t adjusted = static_cast<uint8_t>(op - opcodeBase);
                address += static_cast<uint64_t>(adjusted / lineRange) * minInst;
                // The int sum may be negative; its conversion to uint64_t wraps, which matches
                // subtraction modulo 2^64.
                line += static_cast<uint64_t>(lineBase + adjusted % lineRange);
                emit(false);
                continue;
            }
            switch (op) {
            case 0: { // extended: its operands stay within its own length
                const uint64_t length = Uleb(r);
                // The length is checked before View, and the sub-reader is held to that length, so
                // unknown extended opcodes are skipped whole.
                const uint8_t* bytes =
                    length <= r.Remaining() ? r.View(static_cast<size_t>(length)) : nullptr;
                TByteReader e(bytes, bytes ? static_cast<size_t>(length) : 0);
                uint8_t sub;
                if (!bytes || !e.ReadU8(sub))
                    Fail("an extended opcode runs past the unit");
                if (sub == 1) {
                    // Ends the sequence with a flagged row, then resets address, file and line for
                    // the next one.
                    emit(true);
                    reset();
                } else if (sub == 2) {
                    uint32_t a = 0;
                    // Only 4-byte addresses are taken, whatever the address size says.
                    if (addressSize != 4 || !e.ReadU32(a))
                        Fail("an address of another size, or cut short");
                    address = a;
                }
                break;
            }
            case 1:
                emit(false);
                break; // copy
            case 2:
                address += Uleb(r) * minInst;
                break; // advance_pc
            case 3:
                line += static_cast<uint64_t>(Sleb(r));
                break; // advance_line
            case 4:
                file = Uleb(r);
                break; // set_file
            case 8:
                // The address step of special opcode 255: with opcode base 13 and line range 14,
                // 242 / 14 = 17, so 17 * minInst.
                address += static_cast<uint64_t>((255 - opcodeBase) / lineRange) * minInst;
                break;
            case 9: { // fixed_advance_pc
                uint16_t delta;
                if (!r.ReadU16(delta))
                    Fail("truncated");
                // This delta is not scaled by minInst.
                address += delta;
                break;
            }
            default: // standard opcodes without effect on rows: skip their operands
                // Here op runs from 1 to opcodeBase - 1, so op - 1 is inside the table; each
                // operand is read as one ULEB128.
                for (int k = 0; k < opcodeLengths[op - 1u]; ++k)
                    Uleb(r);
                break;
            }
        }
    }
    // Rows come in section order, sequence after sequence, and are not sorted.
    return rows;
}
