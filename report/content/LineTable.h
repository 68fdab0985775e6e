// The line table of a module's debug data: units with their code ranges and
// compact line records, and the stored names in it. Decoding only; the writer
// tool encodes. Portable.
#pragma once

#include "framework/Classes.h"
#include "report/delivery/Cipher.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Every debug block starts (resource) or ends (file tail) with this marker.
constexpr uint32_t kDebugDataMagic = 0x000FAB10;
// Stored names before version 500 are XORed with this byte.
constexpr uint8_t kNameMask = 0x3D;
// Names are cut to this length.
constexpr size_t kMaxNameLength = 255;
// The source-file extension appended to unit names without one.
extern const char kSourceExtension[];

// How the names of one module are stored.
struct TNameContext {
    uint16_t Version = 505;
    bool NamesReadable = true;
    TCipherKey Key; // of the module's password; the empty one when none was given
};

// Reads a stored name (a length byte and the bytes; continued from version 502 on)
// and undoes its masking or cipher. False when the data ends inside it.
bool ReadStoredName(TByteReader& reader, const TNameContext& context, std::string& name);

// One step of the line records.
struct TLineRecord {
    int32_t LineStep = 0;
    uint32_t AddressStep = 0;
    bool OpensProcedure = false;
    std::string ProcedureName; // the stored name as read, when it opens one
};
// Decodes one record; false when the data ends inside it.
bool ReadLineRecord(TByteReader& reader, const TNameContext& context, TLineRecord& record);

// What an address resolves to.
struct TLineInfo {
    uint32_t Address = 0;
    std::string UnitName;
    std::string ClassName;
    std::string ProcedureName;
    int32_t Line = 0;
    int32_t LineOffset = 0;
};

struct TLineLookup {
    TNameContext Names;
    uint32_t ModuleBase = 0; // offsets are relative to ModuleBase + 0x1000
    // Reads code bytes of the module for the prologue test; false when unreadable.
    std::function<bool(uint32_t address, uint8_t* bytes, size_t count)> ReadCode;
};

// Where a unit of a line table lies in it.
struct TLineUnit {
    size_t NamePosition = 0; // of its stored name
    int32_t BaseLine = 0;
    uint32_t StartOffset = 0; // relative to ModuleBase + 0x1000
    uint32_t CodeSize = 0;
    size_t RecordsPosition = 0;
    size_t RecordsLength = 0;
};

// The units of a table, found once: a lookup then decodes only the units that
// hold the address instead of walking past every unit before them.
struct TLineIndex {
    std::vector<TLineUnit> Units;      // in table order
    std::vector<uint32_t> ByStart;     // unit numbers by start offset
    std::vector<uint64_t> FurthestEnd; // the largest unit end up to each of ByStart
};

// Indexes the N bytes of a table; false when its units do not fit in them.
bool IndexLineTable(const uint8_t* table, size_t size, uint16_t version, TLineIndex& index);

// Looks an address up through an index of the same table: the units that hold
// it are tried in table order, as a pass over the whole table would.
bool FindLineInfo(const uint8_t* table, size_t size, const TLineIndex& index,
                  const TLineLookup& lookup, uint32_t address, TLineInfo& info);

// Looks an address up in the N bytes of a line table. False when no unit holds it
// or the table is malformed: every count, length and name is checked against the
// bytes that are there.
bool FindLineInfo(const uint8_t* table, size_t size, const TLineLookup& lookup, uint32_t address,
                  TLineInfo& info);

// The class/procedure split of a procedure name: a leading "." keeps the
// remembered class; otherwise the name is cut at its first "."; a leading "@"
// of the procedure becomes "_".
void SplitProcedureName(const std::string& name, const std::string& rememberedClass,
                        std::string& className, std::string& procedureName);
