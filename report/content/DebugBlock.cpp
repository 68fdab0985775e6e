/*
 * Parses a module's debug block from memory in both of its stored forms. The resource form starts
 * with the marker, the version and the date. From version 500 it holds a symbol table, a
 * compressed options block, a password check and compressed line data. From 450 it holds one
 * compressed run of options and line table, and below 450 that run is uncompressed. The tail form
 * holds header, options and line table, then its length and the marker.
 */
#include "report/content/DebugBlock.h"

#include "report/delivery/Cipher.h"
#include "report/delivery/Compression.h"
#include "report/content/LineTable.h"
#include "framework/SysUtils.h"

#include <cstring>

namespace {

bool Fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

// The version and the compilation date that start both forms' content.
bool ReadHead(TByteReader& r, TDebugData& out) {
    return r.ReadU16(out.Version) && r.ReadBytes(&out.CompilationDate, 8);
}

// A 4-byte length N and N bytes of line table, checked against what is there. A
// table that does not fit is left out, with the reason: the options and the rest
// of the block stay good.
void ReadLineTable(TByteReader& r, TDebugData& out) {
    uint32_t n;
    const uint8_t* bytes = nullptr;
    // View refuses a length larger than the bytes left, so a bad length cannot read past them. The
    // table is copied, so out owns its bytes.
    if (!r.ReadU32(n) || !(bytes = r.View(n))) {
        out.LineTableWarning = "the line table is longer than the data";
        return;
    }
    out.LineTable.assign(bytes, bytes + n);
    out.HasLineTable = true;
}

// Loads the options block that starts at the reader's position and moves past it.
bool LoadOptions(TByteReader& r, uint16_t version, TVantorModuleOptions& options,
                 std::string& error) {
    // LoadWholeFromBytes returns how many bytes the options took, so the reader can move on to
    // what follows them, which is the line table in the older layouts.
    size_t used;
    try {
        used = options.LoadWholeFromBytes(r.View(0), r.Remaining(), version);
    } catch (const EReadError& e) {
        return Fail(error, std::string("the options do not load: ") + e.what());
    }
    r.Skip(used);
    return true;
}

} // namespace

bool IsDebugResource(const uint8_t* data, size_t size) {
    TByteReader r(data, size);
    uint32_t magic;
    return r.ReadU32(magic) && magic == kDebugDataMagic;
}

bool HasDebugTail(const uint8_t* file, size_t size) {
    if (size < 4)
        return false;
    TByteReader r(file + size - 4, 4);
    uint32_t magic;
    return r.ReadU32(magic) && magic == kDebugDataMagic;
}

bool ReadDebugResource(const uint8_t* data, size_t size, TVantorModuleOptions& options, bool lines,
                       TDebugData& out, std::string& error) {
    // Reset first, so a failed read never leaves symbols or a table from an earlier block.
    out = TDebugData{};
    TByteReader r(data, size);
    uint32_t magic;
    if (!r.ReadU32(magic) || magic != kDebugDataMagic)
        return Fail(error, "no debug data marker");
    if (!ReadHead(r, out))
        return Fail(error, "the block ends in its header");
    if (out.Version >= 500) {
        uint32_t symbolBytes;
        const uint8_t* symbols = nullptr;
        if (!r.ReadU32(symbolBytes) || !(symbols = r.View(symbolBytes)))
            return Fail(error, "the symbol table is longer than the data");
        TByteReader s(symbols, symbolBytes);
        // Each entry is 9 bytes: an id, a 4-byte offset and 4 skipped bytes. A trailing piece
        // shorter than 9 bytes is dropped.
        for (TDebugSymbol sym; s.Remaining() >= 9;) {
            s.ReadU8(sym.Id);
            s.ReadU32(sym.Offset);
            s.Skip(4);
            out.Symbols.push_back(sym);
        }
        uint32_t optionBytes;
        const uint8_t* packed = nullptr;
        if (!r.ReadU32(optionBytes) || !(packed = r.View(optionBytes)))
            return Fail(error, "the options are longer than the data");
        std::vector<uint8_t> block;
        try {
            block = ZDecompress(packed, optionBytes);
        } catch (const EZLibError& e) {
            return Fail(error, std::string("the options do not decompress: ") + e.what());
        }
        TByteReader o(block.data(), block.size());
        if (!LoadOptions(o, out.Version, options, error))
            return false;
        if (!r.ReadBytes(out.PasswordCheck, 4))
            return Fail(error, "the block ends before its password check");
        out.HasPasswordCheck = true;
        // Without lines, the options and the password check are already read, and the compressed
        // line data is never touched.
        if (!lines)
            return true;
        std::vector<uint8_t> lineData;
        try {
            lineData = ZDecompress(r.View(0), r.Remaining());
        } catch (const EZLibError& e) {
            // No line table: addresses resolve through exports only.
            out.LineTableWarning = std::string("the line data do not decompress: ") + e.what();
            return true;
        }
        TByteReader l(lineData.data(), lineData.size());
        ReadLineTable(l, out);
        return true;
    }
    std::vector<uint8_t> content;
    if (out.Version >= 450) {
        try {
            content = ZDecompress(r.View(0), r.Remaining());
        } catch (const EZLibError& e) {
            return Fail(error, std::string("the block does not decompress: ") + e.what());
        }
    } else {
        const uint8_t* rest = r.View(r.Remaining());
        // size - 14 is what remains after the 4-byte marker, the 2-byte version and the 8-byte
        // date, so the whole rest is copied.
        content.assign(rest, rest + (size - 14));
    }
    TByteReader c(content.data(), content.size());
    if (!LoadOptions(c, out.Version, options, error))
        return false;
    if (lines)
        ReadLineTable(c, out);
    return true;
}

bool ReadDebugTail(const uint8_t* file, size_t size, TVantorModuleOptions& options, bool lines,
                   TDebugData& out, std::string& error) {
    out = TDebugData{};
    // HasDebugTail needs only 4 bytes, but the length stored before the marker needs 8.
    if (!HasDebugTail(file, size) || size < 8)
        return Fail(error, "no debug data marker at the end");
    TByteReader tail(file + size - 8, 4);
    uint32_t blockBytes;
    tail.ReadU32(blockBytes);
    // The size < 8 check above keeps size - 8 from wrapping, so the block and its 8-byte trailer
    // must fit in the file. Example: a 100-byte file allows at most 92 bytes.
    if (blockBytes > size - 8)
        return Fail(error, "the block is longer than the file");
    TByteReader r(file + size - 8 - blockBytes, blockBytes);
    if (!ReadHead(r, out))
        return Fail(error, "the block ends in its header");
    if (!LoadOptions(r, out.Version, options, error))
        return false;
    if (lines)
        ReadLineTable(r, out);
    return true;
}

bool PasswordMatches(const TDebugData& data, const std::string& password) {
    // Every tail form, and resource blocks below version 500, carry no check and so accept any
    // password.
    if (!data.HasPasswordCheck)
        return true;
    uint8_t check[4];
    CipherDecrypt(TCipherKey(password), data.PasswordCheck, check, 4);
    // The deciphered bytes are read little-endian, whatever the host's byte order.
    uint32_t value = static_cast<uint32_t>(check[0]) | (static_cast<uint32_t>(check[1]) << 8) |
                     (static_cast<uint32_t>(check[2]) << 16) |
                     (static_cast<uint32_t>(check[3]) << 24);
    return value == kDebugDataMagic;
}

bool FindSymbol(const uint8_t* data, size_t size, uint8_t id, uint32_t moduleBase,
                uint32_t& address) {
    TByteReader r(data, size);
    uint32_t magic, symbolBytes;
    // Skip(10) passes the 2-byte version and the 8-byte date, which reaches the symbol table
    // length where the version 500 and later layout keeps it.
    if (!r.ReadU32(magic) || magic != kDebugDataMagic || !r.Skip(10) || !r.ReadU32(symbolBytes))
        return false;
    const uint8_t* table = r.View(symbolBytes);
    if (!table)
        return false;
    TByteReader s(table, symbolBytes);
    uint8_t entryId;
    uint32_t offset;
    while (s.Remaining() >= 9 && s.ReadU8(entryId) && s.ReadU32(offset) && s.Skip(4)) {
        if (entryId == id) {
            // The first entry with the id wins. Example: base 0x400000 and offset 0x20 give
            // 0x401020.
            address = moduleBase + 0x1000 + offset;
            return true;
        }
    }
    return false;
}
