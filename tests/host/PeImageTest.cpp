/*
 * Builds a small PE32 library byte by byte, once as a loaded image (each section at its RVA) and
 * once as the stored file (headers, section bytes at raw offsets, then COFF symbols and a string
 * table), and checks that TPeImage reads the same headers, sections, exports and imports from
 * both. Open must succeed before ReadExports, ReadImports or ReadSymbols are called, and those
 * readers work only within the span Open was given. Because of that, a memory image opened with
 * just its headers can be reopened with SizeOfImage bytes. The malformed cases copy the good image
 * and alter one field through Where, so the same RVA lands in either layout. Each case then
 * expects a failure at a named step with an exact message.
 */
#include "report/content/PeImage.h"

#include "framework/Classes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// A small library laid out as the linker would: headers, .text, .rdata with an
// export directory (two names, one a forwarder) and one import, and a section
// with a long name; in the file COFF symbols and a string table follow.
constexpr uint32_t kImageSize = 0x4000;
// The stored file ends with this table, just past the third section's raw bytes (0x1600 + 0x200 =
// 0x1800).
constexpr uint32_t kSymbolTable = 0x1800; // file offset
constexpr uint32_t kSymbolCount = 5;
// Each symbol entry is 18 bytes, so the string table begins at 0x1800 + 90 = 0x185A, and its first
// 4 bytes hold its own size.
constexpr uint32_t kStringTable = kSymbolTable + 18 * kSymbolCount;
constexpr uint32_t kPe = 0x80;
constexpr uint32_t kOptional = kPe + 24;
// The optional header follows the 4-byte signature and the 20-byte file header (0x98), and the
// 224-byte PE32 optional header puts the section table at 0x98 + 0xE0 = 0x178.
constexpr uint32_t kSectionTable = kOptional + 224;
// The memory layout writes these into the import address table in place of hint/name RVAs, as a
// loader's binding would leave them.
constexpr uint32_t kBoundTicks = 0x7B001000, kBoundBeep = 0x7B002000;

// Where a section lies in the loaded image (Va, VirtualSize) and in the file (Raw, RawSize);
// Loaded writes the section headers from these, and Stored and Where use them to move bytes
// between layouts.
struct TSectionPlace {
    uint32_t Va, VirtualSize, Raw, RawSize;
};
// .rdata stores 0x1000 bytes, exactly its virtual size, while .text and the third section store
// 0x200 bytes for a virtual size of only 0x10.
constexpr TSectionPlace kPlaces[] = {
    {0x1000, 0x10, 0x400, 0x200}, {0x2000, 0x1000, 0x600, 0x1000}, {0x3000, 0x10, 0x1600, 0x200}};

void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
// Copies the terminator too, so the caller must leave room for strlen + 1 bytes.
void PutText(std::vector<uint8_t>& b, size_t at, const char* text) {
    std::memcpy(b.data() + at, text, std::strlen(text) + 1);
}

// Where an RVA of the crafted image is stored in a layout.
size_t Where(TPeLayout layout, uint32_t rva) {
    if (layout == TPeLayout::Memory)
        return rva;
    // In the file an RVA inside a section's raw size maps to its raw offset, e.g. 0x2034 in .rdata
    // goes to 0x600 + 0x34 = 0x634.
    for (const TSectionPlace& p : kPlaces)
        if (rva >= p.Va && rva - p.Va < p.RawSize)
            return p.Raw + (rva - p.Va);
    // Header offsets fall in no section and are the same in both layouts, since Stored copies the
    // first 0x400 bytes unchanged.
    return rva;
}

// Every field is written at its RVA, and whatever is not written stays zero; the zeros also supply
// the closing import descriptor and the zero ends of both thunk tables.
std::vector<uint8_t> Loaded() {
    std::vector<uint8_t> m(kImageSize);
    m[0] = 'M', m[1] = 'Z';
    Put32(m, 0x3C, kPe);
    // The signature's fourth byte is already zero from the zeroed vector.
    PutText(m, kPe, "PE");
    // The header declares three sections, the symbol table pointer and count, and a 224-byte
    // optional header; its characteristics 0x2102 are expected to carry the library flag.
    Put16(m, kPe + 4, kPeMachineI386);
    Put16(m, kPe + 6, 3);
    Put32(m, kPe + 12, kSymbolTable);
    Put32(m, kPe + 16, kSymbolCount);
    Put16(m, kPe + 20, 224);
    Put16(m, kPe + 22, 0x2102);
    // 0x10B marks PE32; one case turns it into 0x20B to be refused.
    Put16(m, kOptional, 0x10B);
    Put32(m, kOptional + 4, 0x200);       // SizeOfCode
    Put32(m, kOptional + 20, 0x1000);     // BaseOfCode
    Put32(m, kOptional + 28, 0x10000000); // ImageBase
    Put32(m, kOptional + 56, kImageSize);
    Put32(m, kOptional + 60, 0x400); // SizeOfHeaders
    // Of the sixteen data directories, only exports (0x100 bytes, 0x2000 to 0x2100) and imports
    // (40 bytes, two 20-byte descriptors) are filled.
    Put32(m, kOptional + 92, 16);
    Put32(m, kOptional + 96, 0x2000); // exports
    Put32(m, kOptional + 100, 0x100);
    Put32(m, kOptional + 104, 0x2100); // imports
    Put32(m, kOptional + 108, 40);
    // "/4" is a long name: in the file it refers to offset 4 of the string table, which holds
    // ".debug_line", while a loaded image keeps it as written.
    const char* names[] = {".text", ".rdata", "/4"};
    for (int i = 0; i < 3; ++i) {
        const size_t h = kSectionTable + 40 * i;
        PutText(m, h, names[i]);
        Put32(m, h + 8, kPlaces[i].VirtualSize);
        Put32(m, h + 12, kPlaces[i].Va);
        Put32(m, h + 16, kPlaces[i].RawSize);
        Put32(m, h + 20, kPlaces[i].Raw);
    }
    // These .text bytes give the export and symbol at 0x1000 and 0x1008 something stored to point
    // at.
    const uint8_t code[] = {0x55, 0x8B, 0xEC, 0x5D, 0xC3, 0x90, 0x90, 0x90, 0x31, 0xC0, 0xC3};
    std::memcpy(m.data() + 0x1000, code, sizeof code);

    Put32(m, 0x2000 + 12, 0x2080); // the library's own name
    Put32(m, 0x2000 + 16, 1);      // ordinal base
    Put32(m, 0x2000 + 20, 3);      // functions
    Put32(m, 0x2000 + 24, 2);      // names
    // The address, name and ordinal tables follow the 40-byte directory header at 0x2028, 0x2034
    // and 0x203C.
    Put32(m, 0x2000 + 28, 0x2028);
    Put32(m, 0x2000 + 32, 0x2034);
    Put32(m, 0x2000 + 36, 0x203C);
    Put32(m, 0x2028, 0x1000);
    Put32(m, 0x202C, 0x2090); // inside the export directory: a forwarder
    Put32(m, 0x2030, 0x1008);
    Put32(m, 0x2034, 0x2060);
    Put32(m, 0x2038, 0x2068);
    // An ordinal indexes the address table: Alpha takes entry 2 (0x1008) and Beta takes entry 1,
    // the forwarder.
    Put16(m, 0x203C, 2);
    Put16(m, 0x203E, 1);
    PutText(m, 0x2060, "Alpha");
    PutText(m, 0x2068, "Beta");
    PutText(m, 0x2080, "probe.dll");
    PutText(m, 0x2090, "OTHER.Gamma");

    Put32(m, 0x2100, 0x2140); // lookup table
    Put32(m, 0x2100 + 12, 0x2160);
    Put32(m, 0x2100 + 16, 0x2180); // address table; the next descriptor is all zero
    PutText(m, 0x2160, "KERNEL32.dll");
    // Each hint/name entry is a 2-byte hint followed by the name, so the entries at 0x21A0 and
    // 0x21B0 put their names at 0x21A2 and 0x21B2.
    PutText(m, 0x21A2, "GetTickCount");
    PutText(m, 0x21B2, "Beep");
    // The lookup and address tables start out identical: two slots, then a zero slot from the
    // zeroed vector.
    for (uint32_t table : {0x2140u, 0x2180u}) {
        Put32(m, table, 0x21A0);
        Put32(m, table + 4, 0x21B0);
    }
    // Text up to the end of .rdata, and up to the end of the loaded image.
    std::memset(m.data() + 0x2FF8, 'x', 8);
    std::memset(m.data() + kImageSize - 8, 'x', 8);
    // The third section starts with bytes 1 to 16, which the first test reads back through Find.
    for (int i = 0; i < 16; ++i)
        m[0x3000 + i] = static_cast<uint8_t>(i + 1);
    return m;
}

// The file: headers and stored section bytes at their offsets, then the symbols.
std::vector<uint8_t> Stored() {
    const std::vector<uint8_t> m = Loaded();
    // The file holds everything up to the string table plus its 38 bytes: the 4-byte size,
    // ".debug_line" with its terminator (12) and "_a_long_function_name" with its terminator (22).
    std::vector<uint8_t> f(kStringTable + 4 + 12 + 22);
    std::memcpy(f.data(), m.data(), 0x400);
    for (const TSectionPlace& p : kPlaces)
        std::memcpy(f.data() + p.Raw, m.data() + p.Va, std::min(p.RawSize, kImageSize - p.Va));
    struct TSym {
        const char* Name; // nullptr: in the string table at offset 16
        uint32_t Value;
        uint16_t Section, Type;
        uint8_t Aux;
    };
    // Type 0x20 marks a function. Entry 1 takes its name from the string table and declares one
    // auxiliary entry, so entry 2 must be skipped. Section 0xFFFF makes entry 4 absolute, and
    // ReadSymbols is expected to leave it out.
    const TSym symbols[] = {{"_start", 0, 1, 0x20, 0},
                            {nullptr, 8, 1, 0x20, 1},
                            {"AUXJUNK", 0, 1, 0x20, 0}, // the auxiliary entry of the one before
                            {"_data", 0x10, 2, 0, 0},
                            {"abs", 5, 0xFFFF, 0, 0}};
    for (uint32_t i = 0; i < kSymbolCount; ++i) {
        const size_t e = kSymbolTable + 18 * i;
        // A short name fills the 8-byte field; a long one leaves the first 4 bytes zero and puts
        // its string table offset in the next 4.
        if (symbols[i].Name)
            std::memcpy(f.data() + e, symbols[i].Name, std::strlen(symbols[i].Name));
        else
            Put32(f, e + 4, 16);
        Put32(f, e + 8, symbols[i].Value);
        Put16(f, e + 12, symbols[i].Section);
        Put16(f, e + 14, symbols[i].Type);
        // Byte 16, the storage class, stays zero; byte 17 counts the auxiliary entries that
        // follow.
        f[e + 17] = symbols[i].Aux;
    }
    // The size field counts its own 4 bytes.
    Put32(f, kStringTable, 4 + 12 + 22);
    PutText(f, kStringTable + 4, ".debug_line");
    PutText(f, kStringTable + 16, "_a_long_function_name");
    // In the file the address table holds the hint/name entries; the loader binds it.
    return f;
}

std::vector<uint8_t> Image(TPeLayout layout) {
    // The file keeps the hint/name RVAs in its address table; only the memory layout gets bound
    // addresses, written straight at the RVA because memory offsets equal RVAs.
    std::vector<uint8_t> bytes = layout == TPeLayout::File ? Stored() : Loaded();
    if (layout == TPeLayout::Memory) {
        Put32(bytes, 0x2180, kBoundTicks);
        Put32(bytes, 0x2184, kBoundBeep);
    }
    return bytes;
}

// Text without a terminator up to the end of the bytes the layout holds there.
uint32_t Unterminated(TPeLayout layout) {
    // In the file the text ends where .rdata's stored bytes end (0x2FF8 + 8 = 0x3000), so a reader
    // must bound strings by the section. In memory the third section follows at 0x3000 and its
    // bytes end in zeros, so only the image's last 8 bytes stay unterminated.
    return layout == TPeLayout::File ? 0x2FF8 : kImageSize - 8;
}

const char* NameOf(TPeLayout layout) {
    return layout == TPeLayout::File ? "file" : "memory";
}

} // namespace

// Both layouts must yield the same headers, exports and imports; they differ only in long section
// names, how far a section's bytes reach, bound import slots and COFF symbols.
TEST(PeImage, ReadsACraftedLibraryInBothLayouts) {
    for (TPeLayout layout : {TPeLayout::File, TPeLayout::Memory}) {
        SCOPED_TRACE(NameOf(layout));
        const std::vector<uint8_t> bytes = Image(layout);
        TPeImage image;
        std::string error;
        ASSERT_TRUE(image.Open(bytes.data(), bytes.size(), layout, error)) << error;
        const TPeHeaders& h = image.Headers();
        EXPECT_EQ(h.Machine, kPeMachineI386);
        EXPECT_TRUE(h.Characteristics & kPeLibraryFlag);
        EXPECT_EQ(h.ImageBase, 0x10000000u);
        EXPECT_EQ(h.BaseOfCode, 0x1000u);
        EXPECT_EQ(h.SizeOfCode, 0x200u);
        EXPECT_EQ(h.SizeOfImage, kImageSize);
        EXPECT_EQ(h.Directories[kPeImportDirectory].Rva, 0x2100u);

        ASSERT_EQ(image.Sections().size(), 3u);
        EXPECT_EQ(image.Sections()[1].Name, ".rdata");
        // A loaded image has no string table: the long name stays as stored.
        const char* longName = layout == TPeLayout::File ? ".debug_line" : "/4";
        const TPeSection* debug = image.FindSection(longName);
        ASSERT_NE(debug, nullptr);
        size_t available = 0;
        const uint8_t* p = image.Find(debug->VirtualAddress, available);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[0], 1);
        EXPECT_EQ(p[15], 16);
        // In the file, 16 bytes are reachable at 0x3000, matching the section's virtual size 0x10
        // though 0x200 are stored; in memory the span runs on to 0x4000.
        EXPECT_EQ(available, layout == TPeLayout::File ? 0x10u : 0x1000u)
            << "to the end of the stored bytes, or of the span";
        // 0x1010 lies just past .text's virtual size of 0x10.
        EXPECT_EQ(image.At(0x1010, 1) != nullptr, layout == TPeLayout::Memory)
            << "past a section's stored bytes the file holds nothing";
        // Two bytes starting at the last byte cross the end of the image.
        EXPECT_EQ(image.At(kImageSize - 1, 2), nullptr);
        // Adding the size to this RVA wraps past 32 bits, and the read must still be refused.
        EXPECT_EQ(image.At(0xFFFFFFFF, 1), nullptr);

        TPeExports exports;
        ASSERT_TRUE(image.ReadExports(exports, error)) << error;
        EXPECT_EQ(exports.Characteristics, 0u);
        EXPECT_EQ(exports.FunctionCount, 3u);
        ASSERT_EQ(exports.Named.size(), 2u);
        EXPECT_EQ(exports.Named[0].Name, "Alpha");
        EXPECT_EQ(exports.Named[0].Rva, 0x1008u) << "through the ordinal table";
        EXPECT_FALSE(exports.Named[0].Forwarder);
        EXPECT_EQ(exports.Named[1].Name, "Beta");
        EXPECT_TRUE(exports.Named[1].Forwarder);
        std::string forwarded;
        EXPECT_TRUE(image.ReadString(exports.Named[1].Rva, forwarded));
        EXPECT_EQ(forwarded, "OTHER.Gamma");

        std::vector<TPeImport> imports;
        ASSERT_TRUE(image.ReadImports(imports, error)) << error;
        ASSERT_EQ(imports.size(), 1u);
        EXPECT_EQ(imports[0].LibraryName, "KERNEL32.dll");
        EXPECT_EQ(imports[0].AddressTableRva, 0x2180u);
        ASSERT_EQ(imports[0].Slots.size(), 2u);
        EXPECT_EQ(imports[0].Slots[1].Rva, 0x2184u);
        if (layout == TPeLayout::File) {
            std::string name;
            // In the file the slot holds the hint/name RVA 0x21A0; skipping the 2-byte hint
            // reaches the name.
            EXPECT_TRUE(image.ReadString(imports[0].Slots[0].Value + 2, name));
            EXPECT_EQ(name, "GetTickCount");
        } else {
            EXPECT_EQ(imports[0].Slots[0].Value, kBoundTicks) << "the value the span holds";
            EXPECT_EQ(imports[0].Slots[1].Value, kBoundBeep);
        }

        std::vector<TPeSymbol> symbols;
        if (layout == TPeLayout::Memory) {
            EXPECT_FALSE(image.ReadSymbols(symbols, error));
            EXPECT_EQ(error, "a loaded image has no COFF symbols");
            // The symbol checks below apply only to the file layout.
            continue;
        }
        ASSERT_TRUE(image.ReadSymbols(symbols, error)) << error;
        ASSERT_EQ(symbols.size(), 3u) << "the auxiliary entry and the absolute symbol left out";
        EXPECT_EQ(symbols[0].Name, "_start");
        EXPECT_EQ(symbols[1].Name, "_a_long_function_name");
        // A symbol's Rva is its section's address plus its value: 0x1000 + 8 here, and 0x2000 +
        // 0x10 for _data.
        EXPECT_EQ(symbols[1].Rva, 0x1008u);
        EXPECT_TRUE(symbols[1].Function);
        EXPECT_EQ(symbols[2].Name, "_data");
        EXPECT_EQ(symbols[2].Rva, 0x2010u);
        EXPECT_FALSE(symbols[2].Function);
    }
}

// Open on the first 0x400 bytes must succeed and report SizeOfImage; reopening the same object
// with that many bytes then makes the directories readable.
TEST(PeImage, LoadedImageOpensFromItsHeadersFirst) {
    const std::vector<uint8_t> loaded = Image(TPeLayout::Memory);
    TPeImage image;
    std::string error;
    ASSERT_TRUE(image.Open(loaded.data(), 0x400, TPeLayout::Memory, error)) << error;
    ASSERT_EQ(image.Headers().SizeOfImage, kImageSize);
    TPeExports exports;
    EXPECT_FALSE(image.ReadExports(exports, error)) << "the headers alone hold no exports";
    ASSERT_TRUE(image.Open(loaded.data(), image.Headers().SizeOfImage, TPeLayout::Memory, error));
    EXPECT_TRUE(image.ReadExports(exports, error)) << error;
    EXPECT_EQ(exports.Named.size(), 2u);
}

TEST(PeImage, RefusesMalformedImagesWithAReason) {
    // The step at which a case must fail; for any step past OpenStep, Open must succeed first.
    enum TStep { OpenStep, Symbols, Exports, Imports };
    using TLayouts = std::vector<TPeLayout>;
    const TLayouts both = {TPeLayout::File, TPeLayout::Memory};
    const TLayouts file = {TPeLayout::File};
    struct TCase {
        const char* What;
        TLayouts Layouts;
        // Alters a fresh copy of the good image for the given layout.
        std::function<void(std::vector<uint8_t>&, TPeLayout)> Break;
        TStep FailsAt;
        const char* Reason;
    };
    // Truncates the bytes, as if the span or the file ended early.
    auto cut = [](size_t size) {
        return [size](std::vector<uint8_t>& b, TPeLayout) { b.resize(size); };
    };
    // Writes at the place the RVA has in each layout, through Where.
    auto put32 = [](uint32_t rva, uint32_t value) {
        return
            [rva, value](std::vector<uint8_t>& b, TPeLayout l) { Put32(b, Where(l, rva), value); };
    };
    // A field that points at text that runs to the end of the bytes.
    auto unterminated = [](uint32_t rva) {
        // The 8 'x' bytes at Unterminated run to the end of what the layout holds there, so a
        // string or zero-ended table read from them has no end.
        return [rva](std::vector<uint8_t>& b, TPeLayout l) {
            Put32(b, Where(l, rva), Unterminated(l));
        };
    };
    // Some writes span two 16-bit fields. At kPe + 20, 0x2102FFFF keeps characteristics 0x2102 and
    // sets the optional header size to 0xFFFF, and 0x21020040 sets it to 64. At kPe + 4 the
    // machine is kept and 0xFFFF sections of 40 bytes are asked for. A name count of 0x40000000
    // times 4 bytes is 2^32, which wraps to 0 in 32 bits. The symbol name offset 3 lies inside the
    // string table's size field.
    const TCase cases[] = {
        {"empty", both, cut(0), OpenStep, "no MZ signature"},
        {"DOS header cut", both, cut(0x3E), OpenStep, "the DOS header is incomplete"},
        {"e_lfanew past the end", both, put32(0x3C, 0xFFFFFFF0), OpenStep,
         "the PE header lies past the end of the image"},
        {"file header cut", both, cut(kPe + 10), OpenStep, "the file header is incomplete"},
        {"no PE signature", both, put32(kPe, 0x4C45), OpenStep, "no PE signature"},
        {"PE32+", both, put32(kOptional, 0x20B), OpenStep, "not a PE32 image"},
        {"optional header past the end", both, put32(kPe + 20, 0x2102FFFF), OpenStep,
         "the optional header reaches past the end of the image"},
        {"optional header too short", both, put32(kPe + 20, 0x21020040), OpenStep,
         "the optional header is too short for PE32"},
        {"section table past the end", both, put32(kPe + 4, 0xFFFF0000 | kPeMachineI386), OpenStep,
         "the section table reaches past the end of the image"},
        {"section past the end of the file", file, put32(kSectionTable + 16, 0x10000000), OpenStep,
         "section .text reaches past the end of the file"},
        {"symbols without a symbol table", file, put32(kPe + 12, 0), OpenStep,
         "the header counts symbols but has no symbol table"},
        {"symbol table past the end", file, put32(kPe + 16, 0x10000000), OpenStep,
         "the symbol table reaches past the end of the file"},
        {"string table past the end", file,
         [](std::vector<uint8_t>& b, TPeLayout) { Put32(b, kStringTable, 0x10000); }, OpenStep,
         "the string table reaches past the end of the file"},
        {"long section name outside the string table", file,
         [](std::vector<uint8_t>& b, TPeLayout) { PutText(b, kSectionTable + 80, "/9999"); },
         OpenStep, "a long section name is not in the string table"},
        {"symbol name outside the string table", file,
         [](std::vector<uint8_t>& b, TPeLayout) { Put32(b, kSymbolTable + 18 + 4, 3); }, Symbols,
         "a symbol name is not in the string table"},
        {"export directory outside every section", both, put32(kOptional + 96, 0x9000), Exports,
         "the export directory lies outside every section"},
        {"export directory at the end", both,
         [](std::vector<uint8_t>& b, TPeLayout l) {
             // 16 bytes of .debug_line are stored; a loaded image ends 16 bytes on.
             Put32(b, kOptional + 96, 0x3000);
             // Only the memory span is cut, to 16 bytes past 0x3000; the file is expected to give
             // 16 bytes there, as the first test checks, and the 40-byte directory fits in
             // neither.
             if (l == TPeLayout::Memory)
                 b.resize(0x3010);
         },
         Exports, "the export directory reaches past the end of the image"},
        {"huge function count", both, put32(0x2000 + 20, 0xFFFFFFFF), Exports,
         "the export address table reaches past the end of the image"},
        {"huge name count", both, put32(0x2000 + 24, 0x40000000), Exports,
         "the export name tables reach past the end of the image"},
        {"ordinal past the address table", both, put32(0x203C, 7), Exports,
         "an export's ordinal lies past the export address table"},
        {"export name without an end", both, unterminated(0x2034), Exports,
         "an export name has no end within the image"},
        {"import directory outside", both, put32(kOptional + 104, 0x9000), Imports,
         "the import directory has no end within the image"},
        {"import directory without its closing entry", both,
         [](std::vector<uint8_t>& b, TPeLayout l) {
             // In memory, last is 0x3FEC and the 20-byte descriptor ends at 0x4000; in the file it
             // ends at 0x3000 with .rdata's stored bytes, so no zero descriptor can follow.
             const uint32_t last = Unterminated(l) - 12; // one descriptor, then the end
             Put32(b, kOptional + 104, last);
             // Nonzero name and address table fields keep this descriptor from reading as the
             // closing one; they overwrite the start of the unterminated text.
             Put32(b, Where(l, last + 12), 0x2160);
             Put32(b, Where(l, last + 16), 0x2180);
         },
         Imports, "the import directory has no end within the image"},
        {"library name without an end", both, unterminated(0x2100 + 12), Imports,
         "an imported library's name has no end within the image"},
        {"no address table", both, put32(0x2100 + 16, 0), Imports,
         "the import of KERNEL32.dll has no address table"},
        {"address table without an end", both, unterminated(0x2100 + 16), Imports,
         "the address table of KERNEL32.dll has no end within the image"},
        {"descriptors sharing one long address table", both,
         [](std::vector<uint8_t>& b, TPeLayout l) {
             // 16 descriptors over one table of 500 slots: more than the bytes hold.
             Put32(b, Where(l, kOptional + 104), 0x2400);
             // Descriptors at 0x2400 take 20 bytes each, up to 0x2540, and the zeros after them
             // close the directory; all of them name KERNEL32.dll and share the table at 0x2600.
             for (uint32_t i = 0; i < 16; ++i) {
                 Put32(b, Where(l, 0x2400 + 20 * i + 12), 0x2160);
                 Put32(b, Where(l, 0x2400 + 20 * i + 16), 0x2600);
             }
             // 500 slots of 4 bytes end at 0x2DD0, inside .rdata. Walked once per descriptor, they
             // would add up to 16 × 2000 = 32000 bytes, more than the 0x4000 the image holds.
             for (uint32_t i = 0; i < 500; ++i)
                 Put32(b, Where(l, 0x2600 + 4 * i), 0x21A0);
         },
         Imports, "the import address tables overlap"},
    };
    for (const TCase& c : cases) {
        for (TPeLayout layout : c.Layouts) {
            SCOPED_TRACE(std::string(c.What) + ", " + NameOf(layout));
            std::vector<uint8_t> bytes = Image(layout);
            c.Break(bytes, layout);
            TPeImage image;
            std::string error;
            const bool opened = image.Open(bytes.data(), bytes.size(), layout, error);
            // An ASSERT here stops the whole test at the first case whose Open result is wrong,
            // under that case's trace.
            ASSERT_EQ(opened, c.FailsAt != OpenStep) << error;
            if (opened) {
                std::vector<TPeSymbol> symbols;
                TPeExports exports;
                std::vector<TPeImport> imports;
                // Only the step the case names runs, so another reader's failure cannot stand in
                // for it.
                const bool read = c.FailsAt == Symbols   ? image.ReadSymbols(symbols, error)
                                  : c.FailsAt == Exports ? image.ReadExports(exports, error)
                                                         : image.ReadImports(imports, error);
                EXPECT_FALSE(read);
            }
            // The reason must match exactly, whether the failure came from Open or from the
            // reader.
            EXPECT_EQ(error, c.Reason);
        }
    }
}
