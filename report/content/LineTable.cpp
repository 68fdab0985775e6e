/*
 * Maps a code address to the unit, class, procedure and line recorded in a module's line table.
 * IndexLineTable walks the unit headers once, skipping names and record blocks. It also builds a
 * start-sorted order with running maximum ends. FindLineInfo uses that order to pick only the
 * units whose range holds the address and hands them, in table order, to ResolveInUnit.
 * ResolveInUnit decodes the unit name, then replays its records through ReadLineRecord, summing
 * line and address steps until a stretch holds the address.
 */
#include "report/content/LineTable.h"

#include "report/delivery/Base64.h"
#include "report/delivery/Cipher.h"

#include <algorithm>

const char kSourceExtension[] = ".cpp";

namespace {

// Keeps the name within kMaxNameLength: a full name takes nothing more, otherwise only what fits
// is appended, so at 250 characters just 5 of a longer part are added.
void AppendCapped(std::string& name, const std::string& part) {
    if (name.size() < kMaxNameLength)
        name.append(part, 0, kMaxNameLength - name.size());
}

std::string DecodePart(const uint8_t* bytes, size_t length, const TNameContext& c) {
    std::string part(reinterpret_cast<const char*>(bytes), length);
    // Three schemes by version: below 500 each byte is XORed with kNameMask; from 500 on readable
    // names are decrypted in place with the module key; unreadable parts become "?" plus the
    // encoded raw bytes, cut to kMaxNameLength, while an empty part stays empty.
    if (c.Version < 500) {
        for (char& ch : part)
            ch = static_cast<char>(static_cast<uint8_t>(ch) ^ kNameMask);
    } else if (c.NamesReadable) {
        CipherDecrypt(c.Key, part.data(), part.data(), part.size());
    } else if (!part.empty()) {
        part = "?" + EncodeBlock(bytes, length);
        if (part.size() > kMaxNameLength)
            part.resize(kMaxNameLength);
    }
    return part;
}

// Unit names: "p" as the second character when unreadable, the source extension
// when readable and without one.
std::string UnitName(std::string name, const TNameContext& c) {
    // std::min keeps the insert position valid for an empty name, which becomes just "p".
    if (!c.NamesReadable)
        name.insert(std::min<size_t>(1, name.size()), "p");
    else if (name.find('.') == std::string::npos)
        name += kSourceExtension;
    if (name.size() > kMaxNameLength)
        name.resize(kMaxNameLength);
    return name;
}

// Inclusive at both ends; the bounds are 64-bit so base plus offset never wraps.
bool InRange(uint32_t address, uint64_t first, uint64_t last) {
    return address >= first && address <= last;
}

} // namespace

bool ReadStoredName(TByteReader& r, const TNameContext& c, std::string& name) {
    name.clear();
    for (bool first = true;; first = false) {
        uint8_t lengthByte;
        if (!r.ReadU8(lengthByte))
            return false;
        // From version 502 a length byte with its top bit set means another part follows, and only
        // its low seven bits count. So 0x83 then 0x02 read a 3-byte part and a 2-byte last part,
        // joined with a dot.
        bool continued = c.Version >= 502 && lengthByte >= 128;
        size_t length = continued ? (lengthByte & 0x7F) : lengthByte;
        const uint8_t* bytes = r.View(length);
        if (!bytes)
            return false;
        if (!first)
            AppendCapped(name, ".");
        AppendCapped(name, DecodePart(bytes, length, c));
        if (!continued)
            return true;
    }
}

// Moves past a stored name without decoding it.
bool SkipStoredName(TByteReader& r, uint16_t version) {
    // Chains parts exactly as ReadStoredName does, so the reader stops where decoding would have,
    // which is where IndexLineTable expects the unit fields.
    for (;;) {
        uint8_t lengthByte;
        if (!r.ReadU8(lengthByte))
            return false;
        bool continued = version >= 502 && lengthByte >= 128;
        if (!r.Skip(continued ? (lengthByte & 0x7F) : lengthByte))
            return false;
        if (!continued)
            return true;
    }
}

bool ReadLineRecord(TByteReader& r, const TNameContext& c, TLineRecord& rec) {
    uint8_t b;
    size_t start = r.Position();
    if (!r.ReadU8(b))
        return false;
    rec = TLineRecord{};
    // Low bit clear is a one-byte record: line step from the top two bits, address step from bits
    // 1 to 5, each plus one. 0x46 gives line step 2 and address step 4.
    if ((b & 1) == 0) {
        rec.LineStep = (b >> 6) + 1;
        rec.AddressStep = ((b >> 1) & 0x1F) + 1u;
        return true;
    }
    // Bits 0 set and 1 clear is a one-byte record that opens a procedure, with its name stored
    // right after.
    if ((b & 2) == 0) {
        rec.LineStep = (b >> 5) + 1;
        rec.AddressStep = ((b >> 2) & 7) + 1u;
        rec.OpensProcedure = true;
        return ReadStoredName(r, c, rec.ProcedureName);
    }
    // The first byte is read again as part of a 16- or 32-bit word, whose fields lie above its
    // four flag bits.
    r.Seek(start);
    if ((b & 8) == 0) {
        uint16_t w;
        if (!r.ReadU16(w))
            return false;
        // Line step 1 to 32 from the top five bits, address step 1 to 128 from bits 4 to 10.
        rec.LineStep = (w >> 11) + 1;
        rec.AddressStep = ((w >> 4) & 0x7F) + 1u;
    } else {
        uint32_t d;
        if (!r.ReadU32(d))
            return false;
        uint32_t e = d >> 4;
        // From version 423 this field value means two explicit 16-bit steps follow.
        if (e == 0x0FFEFFFE && c.Version >= 423) {
            uint16_t lineStep, addressStep;
            if (!r.ReadU16(lineStep) || !r.ReadU16(addressStep))
                return false;
            // The plus one wraps in 16 bits and is read as signed, so 0xFFFE gives -1 and 0xFFFF
            // gives 0: lines may step backwards.
            rec.LineStep = static_cast<int16_t>(static_cast<uint16_t>(lineStep + 1));
            rec.AddressStep = addressStep + 1u;
        } else {
            // The low 16 bits, plus one and read as signed, are the line step. The upper 12 bits,
            // plus one, are the address step, with all ones meaning a step of zero.
            rec.LineStep = static_cast<int16_t>(static_cast<uint16_t>((e & 0xFFFF) + 1));
            uint32_t field = e >> 16;
            rec.AddressStep = field == 0xFFF ? 0 : field + 1;
        }
    }
    // In wide records bit 2 of the first byte marks a procedure opening.
    rec.OpensProcedure = (b & 4) != 0;
    return rec.OpensProcedure ? ReadStoredName(r, c, rec.ProcedureName) : true;
}

// "TForm1.Click" gives class TForm1 and procedure Click. ".Close" with TForm1 remembered gives
// TForm1 and Close. "Run" gives an empty class.
void SplitProcedureName(const std::string& name, const std::string& rememberedClass,
                        std::string& className, std::string& procedureName) {
    if (!name.empty() && name[0] == '.') {
        className = rememberedClass;
        procedureName = name.substr(1);
    } else {
        size_t dot = name.find('.');
        className = dot == std::string::npos ? std::string() : name.substr(0, dot);
        procedureName = dot == std::string::npos ? name : name.substr(dot + 1);
    }
    if (!procedureName.empty() && procedureName[0] == '@')
        procedureName[0] = '_';
}

namespace {

// Malformed ends the whole lookup; NotHere lets the next holding unit be tried.
enum class TUnitAnswer { Found, NotHere, Malformed };

// Resolves an address inside one unit whose range holds it: the stretch between
// two records that holds it, or the unit's last stretch.
TUnitAnswer ResolveInUnit(const uint8_t* table, size_t size, const TLineUnit& unit,
                          const TLineLookup& lookup, uint32_t address, TLineInfo& info) {
    const TNameContext& names = lookup.Names;
    // Computed in 64 bits so a base near the top of the 32-bit range cannot wrap.
    const uint64_t base = static_cast<uint64_t>(lookup.ModuleBase) + 0x1000;
    std::string unitName;
    TByteReader nameReader(table, size);
    if (!nameReader.Seek(unit.NamePosition) || !ReadStoredName(nameReader, names, unitName))
        return TUnitAnswer::Malformed;

    TByteReader rr(table + unit.RecordsPosition, unit.RecordsLength);
    int64_t line = unit.BaseLine;
    uint64_t current = unit.StartOffset;
    int64_t procFirstLine = 0;
    uint64_t procAddress = 0;
    bool procOpened = false;
    std::string className, procedure, remembered, lastRead;
    auto test = [&](uint64_t from, uint64_t to) {
        if (!InRange(address, base + from, base + to))
            return false;
        info.Address = address;
        info.UnitName = UnitName(unitName, names);
        info.ClassName = className;
        info.ProcedureName = procedure;
        info.Line = static_cast<int32_t>(line);
        info.LineOffset = 0;
        if (procOpened) {
            int64_t firstLine = procFirstLine;
            if (lastRead == "Finalization")
                --firstLine;
            uint8_t code[3] = {};
            // Without a ReadCode callback, or when it fails, the code counts as unmatched.
            bool read = lookup.ReadCode &&
                        lookup.ReadCode(static_cast<uint32_t>(procAddress), code, sizeof code);
            bool framed = read && ((code[0] == 0x55 && code[1] == 0x8B && code[2] == 0xEC) ||
                                   code[0] == 0x53);
            if (lastRead != "Initialization" && !framed)
                --firstLine;
            info.LineOffset = static_cast<int32_t>(std::max<int64_t>(0, line - firstLine));
        }
        return true;
    };
    while (!rr.AtEnd()) {
        TLineRecord rec;
        if (!ReadLineRecord(rr, names, rec))
            return TUnitAnswer::Malformed;
        int64_t newLine = line + rec.LineStep;
        uint64_t newAddress = current + rec.AddressStep;
        // A procedure's first line and address are those reached after this record's steps.
        if (rec.OpensProcedure) {
            procOpened = true;
            procFirstLine = newLine;
            procAddress = base + newAddress;
            std::string cls, proc;
            SplitProcedureName(rec.ProcedureName, remembered, cls, proc);
            // An explicit class becomes the one that later names starting with "." inherit.
            if (!cls.empty())
                remembered = cls;
            className = cls;
            lastRead = proc;
            // The stretch ending at this record still reports the previous procedure; only the
            // first procedure ever opened applies at once.
            if (procedure.empty())
                procedure = proc;
        }
        // A zero address step makes no stretch, so nothing is tested.
        if (newAddress > current && test(current, newAddress - 1))
            return TUnitAnswer::Found;
        procedure = lastRead.empty() ? procedure : lastRead;
        line = newLine;
        current = newAddress;
    }
    // The tail from the last record to the unit's end; 64-bit so start plus size cannot wrap.
    const uint64_t end = static_cast<uint64_t>(unit.StartOffset) + unit.CodeSize;
    if (end > current && test(current, end - 1))
        return TUnitAnswer::Found;
    return TUnitAnswer::NotHere;
}

bool Holds(const TLineUnit& unit, uint32_t offset) {
    // Subtracting instead of adding StartOffset and CodeSize avoids a 32-bit wrap; an empty unit
    // holds nothing.
    return unit.CodeSize != 0 && offset >= unit.StartOffset &&
           offset - unit.StartOffset < unit.CodeSize;
}

} // namespace

bool IndexLineTable(const uint8_t* table, size_t size, uint16_t version, TLineIndex& index) {
    index = TLineIndex();
    TByteReader r(table, size);
    // Versions 405 to 499 store a 32-bit length and that many bytes before the unit count.
    if (version > 404 && version < 500) {
        uint32_t skip;
        if (!r.ReadU32(skip) || !r.Skip(skip))
            return false;
    }
    uint32_t units;
    // A unit takes at least a name byte and four 32-bit fields.
    if (!r.ReadU32(units) || units > r.Remaining() / 17)
        return false;
    index.Units.reserve(units);
    for (uint32_t u = 0; u < units; ++u) {
        TLineUnit unit;
        // Only the name's position is kept; it is decoded at lookup.
        unit.NamePosition = r.Position();
        uint32_t recordLength;
        if (!SkipStoredName(r, version) || !r.ReadI32(unit.BaseLine) ||
            !r.ReadU32(unit.StartOffset) || !r.ReadU32(unit.CodeSize) || !r.ReadU32(recordLength))
            return false;
        unit.RecordsPosition = r.Position();
        unit.RecordsLength = recordLength;
        if (!r.Skip(recordLength))
            return false;
        index.Units.push_back(unit);
    }
    // Units by their first offset, and the furthest end reached so far in that
    // order: a lookup walks back from the last unit starting at or before an
    // offset for as long as an earlier unit may still reach it.
    index.ByStart.resize(index.Units.size());
    for (uint32_t i = 0; i < index.ByStart.size(); ++i)
        index.ByStart[i] = i;
    // Stable, so units with equal starts stay in table order.
    std::stable_sort(index.ByStart.begin(), index.ByStart.end(), [&](uint32_t a, uint32_t b) {
        return index.Units[a].StartOffset < index.Units[b].StartOffset;
    });
    index.FurthestEnd.resize(index.ByStart.size());
    uint64_t furthest = 0;
    for (size_t k = 0; k < index.ByStart.size(); ++k) {
        const TLineUnit& unit = index.Units[index.ByStart[k]];
        furthest =
            std::max<uint64_t>(furthest, static_cast<uint64_t>(unit.StartOffset) + unit.CodeSize);
        index.FurthestEnd[k] = furthest;
    }
    return true;
}

bool FindLineInfo(const uint8_t* table, size_t size, const TLineIndex& index,
                  const TLineLookup& lookup, uint32_t address, TLineInfo& info) {
    const uint64_t base = static_cast<uint64_t>(lookup.ModuleBase) + 0x1000;
    if (address < base || address - base > UINT32_MAX)
        return false;
    const auto offset = static_cast<uint32_t>(address - base);
    // The units that hold the offset, tried in table order as a full pass would.
    auto after = std::upper_bound(
        index.ByStart.begin(), index.ByStart.end(), offset,
        [&](uint32_t value, uint32_t i) { return value < index.Units[i].StartOffset; });
    std::vector<uint32_t> holders;
    // With a 40-byte unit at 0 and a 10-byte one at 50, ends read 40 and 60. Offset 55 starts at
    // the second unit, which holds it, then stops at the first since 40 <= 55.
    for (size_t k = static_cast<size_t>(after - index.ByStart.begin()); k-- > 0;) {
        if (index.FurthestEnd[k] <= offset)
            break;
        if (Holds(index.Units[index.ByStart[k]], offset))
            holders.push_back(index.ByStart[k]);
    }
    // Back to table order, so among overlapping units the first in the table wins.
    std::sort(holders.begin(), holders.end());
    for (uint32_t i : holders) {
        switch (ResolveInUnit(table, size, index.Units[i], lookup, address, info)) {
        case TUnitAnswer::Found:
            return true;
        case TUnitAnswer::Malformed:
            return false;
        case TUnitAnswer::NotHere:
            break;
        }
    }
    return false;
}

bool FindLineInfo(const uint8_t* table, size_t size, const TLineLookup& lookup, uint32_t address,
                  TLineInfo& info) {
    // Builds a fresh index for each call; a kept index spares the header walk on repeated lookups.
    TLineIndex index;
    return IndexLineTable(table, size, lookup.Names.Version, index) &&
           FindLineInfo(table, size, index, lookup, address, info);
}
