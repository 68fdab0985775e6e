/*
 * Turns a TDebugBlockContent into bytes in two layouts. WriteDebugResource writes the magic and a
 * head of version and compile date, then, by version, the options and line table plain or as one
 * zlib stream, or from 500 on a symbol table, the compressed options, the magic encrypted with the
 * password and the compressed line data. WriteDebugTail writes the head and the plain options and
 * lines, then the block's own length and the magic.
 */
#include "framework/Classes.h"
#include "tools/DebugBlockWriter.h"

#include "report/delivery/Cipher.h"
#include "report/delivery/Compression.h"
#include "report/content/LineTable.h"
#include "tools/NameCipher.h"

#include <cstring>

namespace {

void Put(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

void PutHead(std::vector<uint8_t>& out, const TDebugBlockContent& c) {
    // The version goes low byte first, whatever the host order.
    uint8_t v[2] = {static_cast<uint8_t>(c.Version), static_cast<uint8_t>(c.Version >> 8)};
    Put(out, v, 2);
    // The double's 8 bytes are copied raw, in host byte order.
    Put(out, &c.CompilationDate, 8);
}

// The options, then N and the line table.
std::vector<uint8_t> OptionsAndLines(const TDebugBlockContent& c) {
    std::vector<uint8_t> body = c.Options;
    // The table's byte count N goes before the table itself.
    AppendU32(body, static_cast<uint32_t>(c.LineTable.size()));
    Put(body, c.LineTable.data(), c.LineTable.size());
    return body;
}

} // namespace

std::vector<uint8_t> WriteDebugResource(const TDebugBlockContent& c) {
    std::vector<uint8_t> out;
    AppendU32(out, kDebugDataMagic);
    PutHead(out, c);
    if (c.Version < 500) {
        std::vector<uint8_t> body = OptionsAndLines(c);
        // From 450 to 499 the whole body is one zlib stream; below 450 it stays plain.
        if (c.Version >= 450)
            body = ZCompress(body.data(), body.size());
        Put(out, body.data(), body.size());
        return out;
    }
    // Each symbol takes 9 bytes (id byte, offset, zero word), so 3 symbols give a count of 27.
    AppendU32(out, static_cast<uint32_t>(9 * c.Symbols.size()));
    for (const TDebugSymbol& s : c.Symbols) {
        out.push_back(s.Id);
        AppendU32(out, s.Offset);
        AppendU32(out, 0);
    }
    std::vector<uint8_t> options = ZCompress(c.Options.data(), c.Options.size());
    AppendU32(out, static_cast<uint32_t>(options.size()));
    Put(out, options.data(), options.size());
    std::vector<uint8_t> check;
    AppendU32(check, kDebugDataMagic);
    // Encrypts the 4 magic bytes in place, with a key made from the password.
    CipherEncrypt(TCipherKey(c.Password), check.data(), check.data(), 4);
    Put(out, check.data(), 4);
    std::vector<uint8_t> lines;
    AppendU32(lines, static_cast<uint32_t>(c.LineTable.size()));
    Put(lines, c.LineTable.data(), c.LineTable.size());
    std::vector<uint8_t> packed = ZCompress(lines.data(), lines.size());
    Put(out, packed.data(), packed.size());
    return out;
}

std::vector<uint8_t> WriteDebugTail(const TDebugBlockContent& c) {
    std::vector<uint8_t> block;
    PutHead(block, c);
    std::vector<uint8_t> body = OptionsAndLines(c);
    Put(block, body.data(), body.size());
    // The length counts the 10-byte head and the body, not these 8 closing bytes: a 20-byte body
    // gives 30.
    AppendU32(block, static_cast<uint32_t>(block.size()));
    AppendU32(block, kDebugDataMagic);
    return block;
}
