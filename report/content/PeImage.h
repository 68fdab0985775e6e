// A PE32 image read from bytes that may be anything: the file as stored on disk
// or an image loaded in memory. Every offset, count and length is checked against
// the bytes; a malformed image fails with the reason, never with an exception of
// the reader's own (the library calls it from its hooks). Portable.
//
// Opening a loaded module (base = its handle): the span must be readable.
//     TPeImage image;
//     image.Open(base, headerBytes, TPeLayout::Memory, error); // the first page will do
//     image.Open(base, image.Headers().SizeOfImage, TPeLayout::Memory, error);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class TPeLayout {
    File,  // as stored: RVAs go through the section table to raw offsets
    Memory // as loaded: an RVA is the offset from the start of the span
};

struct TPeDataDirectory {
    uint32_t Rva = 0;
    uint32_t Size = 0;
};

constexpr size_t kPeExportDirectory = 0;
constexpr size_t kPeImportDirectory = 1;
constexpr uint16_t kPeMachineI386 = 0x14C;
constexpr uint16_t kPeLibraryFlag = 0x2000; // file header characteristics: a DLL
// Longer names are taken for garbage (decorated C++ names stay below it).
constexpr size_t kPeMaxNameLength = 4096;

struct TPeHeaders {
    uint32_t PeOffset = 0; // e_lfanew: the "PE\0\0" signature
    uint16_t Machine = 0;
    uint16_t Characteristics = 0;
    uint32_t PointerToSymbolTable = 0; // file offset; 0 when stripped
    uint32_t NumberOfSymbols = 0;
    uint32_t SizeOfCode = 0;
    uint32_t BaseOfCode = 0; // RVA
    uint32_t ImageBase = 0;
    uint32_t SizeOfImage = 0;
    uint32_t SizeOfHeaders = 0;
    uint16_t Subsystem = 0;           // 2 windowed, 3 console
    TPeDataDirectory Directories[16]; // those the image does not have are zero
};

struct TPeSection {
    std::string Name; // a long name ("/4") is resolved through the string table in the
                      // file layout; a loaded image has no string table and keeps "/4"
    uint32_t VirtualAddress = 0;
    uint32_t VirtualSize = 0;
    uint32_t RawOffset = 0;
    uint32_t RawSize = 0;
};

struct TPeSymbol {
    std::string Name; // as stored (i686 C++ names begin with "__Z")
    uint32_t Rva = 0;
    bool Function = false;
};

struct TPeExport {
    std::string Name;
    uint32_t Rva = 0;       // of the routine; of the "LIBRARY.Name" text for a forwarder
    bool Forwarder = false; // the RVA lies inside the export directory
};

struct TPeExports {
    uint32_t Characteristics = 0; // of the export directory (0 in every image seen so far)
    uint32_t FunctionCount = 0;   // entries of the address table, named or not
    std::vector<TPeExport> Named; // in the order of the name pointer table
};

struct TPeImportSlot {
    uint32_t Rva = 0;   // of the slot in the import address table
    uint32_t Value = 0; // as the span holds it: the bound address once loaded
};

struct TPeImport {
    std::string LibraryName;
    uint32_t AddressTableRva = 0; // FirstThunk
    std::vector<TPeImportSlot> Slots;
};

class TPeImage {
public:
    // Reads the DOS header, the PE signature, the file and PE32 optional headers
    // and the section table; in the file layout also checks that every section's
    // stored bytes and the symbol and string tables lie in the file. The bytes stay
    // the caller's and must outlive the image. False, with the reason, for bytes
    // that are no PE32 image.
    bool Open(const uint8_t* data, size_t size, TPeLayout layout, std::string& error);

    const TPeHeaders& Headers() const { return headers_; }
    const std::vector<TPeSection>& Sections() const { return sections_; }
    // The first section of that name, or nullptr.
    const TPeSection* FindSection(const std::string& name) const;

    // The bytes at an RVA and how many follow there (to the end of the section's
    // stored bytes in the file layout, to the end of the span in memory); nullptr
    // when the span holds none.
    const uint8_t* Find(uint32_t rva, size_t& available) const;
    // count bytes at an RVA, or nullptr when the span does not hold them all.
    const uint8_t* At(uint32_t rva, uint64_t count) const;
    // The zero-terminated text at an RVA, at most kPeMaxNameLength bytes; false
    // when no terminator follows within that or before the bytes there end.
    bool ReadString(uint32_t rva, std::string& text) const;

    // The COFF symbols (file layout only): their names and RVAs, auxiliary entries
    // skipped, symbols of no section (absolute, debug) left out.
    bool ReadSymbols(std::vector<TPeSymbol>& symbols, std::string& error) const;
    // The export directory (data directory 0), which must lie in a section: each
    // name of the name pointer table with the RVA its ordinal gives. An image
    // without one gives an empty list.
    bool ReadExports(TPeExports& exports, std::string& error) const;
    // The import descriptors (data directory 1) up to the first one without a
    // name, each with the slots of its address table up to the zero entry. An
    // image without them gives an empty list.
    bool ReadImports(std::vector<TPeImport>& imports, std::string& error) const;

private:
    bool InSection(uint32_t rva) const;
    bool TableString(uint32_t offset, std::string& text) const;

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    TPeLayout layout_ = TPeLayout::File;
    TPeHeaders headers_;
    std::vector<TPeSection> sections_;
    size_t stringTable_ = 0; // file offset of the COFF string table; 0 when none
    size_t stringTableSize_ = 0;
};

// For the host tools: a PE32 i686 image file, or std::runtime_error with the reason.
TPeImage OpenPeFile(const std::vector<uint8_t>& file);
