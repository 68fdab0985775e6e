/*
 * Parses a PE32 image held in caller-owned bytes, either as stored in a file or as mapped in
 * memory. Open must run first: it resets the object, checks the DOS, PE, file and optional
 * headers, copies the data directories and the section table, and in the file layout locates the
 * COFF string table. Find, At and ReadString then turn RVAs into pointers according to the layout,
 * bounding every read by what the span holds; ReadSymbols, ReadExports and ReadImports build on
 * them. Failures come back as false with a reason, and OpenPeFile turns them into
 * std::runtime_error for host tools.
 */
#include "report/content/PeImage.h"

#include "framework/Classes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr uint32_t kPeSignature = 0x00004550; // "PE\0\0"
constexpr uint16_t kPe32Magic = 0x10B;
constexpr size_t kOptionalHeaderFixed = 96; // PE32 fields before the data directories
constexpr size_t kSymbolSize = 18;

// Sets the reason and gives false, so that every check can end with a single return Fail(...).
bool Fail(std::string& error, std::string reason) {
    error = std::move(reason);
    return false;
}

// Stops at the first zero byte or after n bytes, so an eight-byte name that fills its field, and
// so has no terminator, is still read whole.
std::string FixedName(const uint8_t* p, size_t n) {
    size_t length = 0;
    while (length < n && p[length])
        ++length;
    return std::string(reinterpret_cast<const char*>(p), length);
}

// "/123": the offset of a long section name in the string table.
bool LongNameOffset(const std::string& raw, uint32_t& offset) {
    // A lone "/" or anything not starting with "/" is no offset; "/123" gives 123 and "/12a" is
    // rejected at the letter.
    if (raw.size() < 2 || raw[0] != '/')
        return false;
    offset = 0;
    for (size_t i = 1; i < raw.size(); ++i) {
        if (raw[i] < '0' || raw[i] > '9')
            return false;
        offset = offset * 10 + static_cast<uint32_t>(raw[i] - '0'); // at most 7 digits
    }
    return true;
}

} // namespace

bool TPeImage::Open(const uint8_t* data, size_t size, TPeLayout layout, std::string& error) {
    *this = TPeImage();
    data_ = data;
    size_ = size;
    layout_ = layout;
    TByteReader r(data, size);
    uint16_t mz;
    uint32_t signature;
    if (!r.ReadU16(mz) || mz != 0x5A4D)
        return Fail(error, "no MZ signature");
    // The DOS header keeps the offset of the PE signature at 0x3C.
    if (!r.Seek(0x3C) || !r.ReadU32(headers_.PeOffset))
        return Fail(error, "the DOS header is incomplete");
    if (!r.Seek(headers_.PeOffset) || !r.ReadU32(signature))
        return Fail(error, "the PE header lies past the end of the image");
    if (signature != kPeSignature)
        return Fail(error, "no PE signature");
    uint16_t sectionCount, optionalSize;
    uint32_t stamp;
    // The COFF file header follows the signature in this order; the time stamp is read only to
    // step over it.
    if (!r.ReadU16(headers_.Machine) || !r.ReadU16(sectionCount) || !r.ReadU32(stamp) ||
        !r.ReadU32(headers_.PointerToSymbolTable) || !r.ReadU32(headers_.NumberOfSymbols) ||
        !r.ReadU16(optionalSize) || !r.ReadU16(headers_.Characteristics))
        return Fail(error, "the file header is incomplete");
    // View also moves the reader past the optional header, so the section table read further down
    // starts where it should.
    const uint8_t* optional = r.View(optionalSize);
    if (!optional)
        return Fail(error, "the optional header reaches past the end of the image");
    if (optionalSize < 2 || LoadU16(optional) != kPe32Magic)
        return Fail(error, "not a PE32 image");
    if (optionalSize < kOptionalHeaderFixed)
        return Fail(error, "the optional header is too short for PE32");
    // Fixed PE32 optional header offsets; only reached once optionalSize is at least 96, so all of
    // them lie inside the viewed bytes.
    headers_.SizeOfCode = LoadU32(optional + 4);
    headers_.BaseOfCode = LoadU32(optional + 20);
    headers_.ImageBase = LoadU32(optional + 28);
    headers_.SizeOfImage = LoadU32(optional + 56);
    headers_.SizeOfHeaders = LoadU32(optional + 60);
    headers_.Subsystem = LoadU16(optional + 68);
    // Takes the smallest of the declared count, the 16 the headers can hold and what fits in the
    // optional header: an optionalSize of 224 leaves (224 - 96) / 8 = 16 entries, one of 112
    // leaves only 2, whatever the image declares.
    const size_t directories =
        std::min<size_t>({LoadU32(optional + 92), 16, (optionalSize - kOptionalHeaderFixed) / 8});
    for (size_t i = 0; i < directories; ++i) {
        headers_.Directories[i].Rva = LoadU32(optional + kOptionalHeaderFixed + 8 * i);
        headers_.Directories[i].Size = LoadU32(optional + kOptionalHeaderFixed + 8 * i + 4);
    }
    // 40 bytes per section header; the product cannot overflow since sectionCount is 16 bits.
    const uint8_t* table = r.View(40u * sectionCount);
    if (!table)
        return Fail(error, "the section table reaches past the end of the image");

    if (layout == TPeLayout::File) {
        // The string table follows the symbols; long section names live there.
        const uint32_t symbols = headers_.PointerToSymbolTable;
        if (symbols == 0 && headers_.NumberOfSymbols != 0)
            return Fail(error, "the header counts symbols but has no symbol table");
        if (symbols != 0) {
            // Computed in 64 bits so that a large symbol count cannot wrap the end of the symbol
            // table back into the file.
            const uint64_t end = symbols + uint64_t{kSymbolSize} * headers_.NumberOfSymbols;
            uint32_t tableSize;
            TByteReader s(data, size);
            if (end > size || !s.Seek(static_cast<size_t>(end)) || !s.ReadU32(tableSize))
                return Fail(error, "the symbol table reaches past the end of the file");
            // end is already known to be at most size, so size - end cannot wrap; the table size
            // counts its own four length bytes.
            if (tableSize > size - end)
                return Fail(error, "the string table reaches past the end of the file");
            stringTable_ = static_cast<size_t>(end);
            stringTableSize_ = tableSize;
        }
    }
    sections_.reserve(sectionCount);
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint8_t* h = table + 40u * i;
        TPeSection s;
        s.Name = FixedName(h, 8);
        uint32_t offset;
        // Only the file layout has a string table, so in memory a name like "/4" is kept as it
        // stands.
        if (layout == TPeLayout::File && LongNameOffset(s.Name, offset) &&
            !TableString(offset, s.Name))
            return Fail(error, "a long section name is not in the string table");
        s.VirtualSize = LoadU32(h + 8);
        s.VirtualAddress = LoadU32(h + 12);
        s.RawSize = LoadU32(h + 16);
        s.RawOffset = LoadU32(h + 20);
        // Summed in 64 bits, so an offset near 4 GiB plus a size cannot wrap to a small value and
        // pass.
        if (layout == TPeLayout::File && uint64_t{s.RawOffset} + s.RawSize > size)
            return Fail(error, "section " + s.Name + " reaches past the end of the file");
        sections_.push_back(std::move(s));
    }
    return true;
}

const TPeSection* TPeImage::FindSection(const std::string& name) const {
    for (const TPeSection& s : sections_)
        if (s.Name == name)
            return &s;
    return nullptr;
}

// In memory an RVA is a plain offset; in the file it must fall in a section's stored bytes, or
// else in the headers, which are mapped at RVA 0 unchanged.
const uint8_t* TPeImage::Find(uint32_t rva, size_t& available) const {
    available = 0;
    if (layout_ == TPeLayout::Memory) {
        if (rva >= size_)
            return nullptr;
        available = size_ - rva;
        return data_ + rva;
    }
    for (const TPeSection& s : sections_) {
        // Past its stored bytes a section is zero-filled when loaded: not in the file.
        const uint32_t stored = s.VirtualSize ? std::min(s.VirtualSize, s.RawSize) : s.RawSize;
        // Subtracting before comparing avoids the overflow that VirtualAddress + stored could
        // cause.
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < stored) {
            available = stored - (rva - s.VirtualAddress);
            return data_ + s.RawOffset + (rva - s.VirtualAddress);
        }
    }
    // The headers are loaded as they are stored.
    const size_t headers = std::min<size_t>(headers_.SizeOfHeaders, size_);
    if (rva < headers) {
        available = headers - rva;
        return data_ + rva;
    }
    return nullptr;
}

const uint8_t* TPeImage::At(uint32_t rva, uint64_t count) const {
    size_t available;
    const uint8_t* p = Find(rva, available);
    // count is 64 bits so callers can pass a table size derived from a 32-bit count without
    // overflow.
    return p && count <= available ? p : nullptr;
}

bool TPeImage::ReadString(uint32_t rva, std::string& text) const {
    size_t available;
    const uint8_t* p = Find(rva, available);
    // Scans one byte past the limit so a name of exactly kPeMaxNameLength bytes still finds its
    // terminator.
    const size_t scan = std::min(available, kPeMaxNameLength + 1);
    const void* end = p ? std::memchr(p, 0, scan) : nullptr;
    if (!end)
        return false;
    text.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(end) - p);
    return true;
}

bool TPeImage::TableString(uint32_t offset, std::string& text) const {
    // Offsets below 4 point into the table's length field, never at a name; Open has already
    // placed the whole table in the file.
    if (stringTableSize_ < 4 || offset < 4 || offset >= stringTableSize_)
        return false;
    const uint8_t* p = data_ + stringTable_ + offset;
    const size_t scan = std::min(stringTableSize_ - offset, kPeMaxNameLength + 1);
    const void* end = std::memchr(p, 0, scan);
    if (!end)
        return false;
    text.assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(end) - p);
    return true;
}

bool TPeImage::InSection(uint32_t rva) const {
    for (const TPeSection& s : sections_)
        if (rva >= s.VirtualAddress && rva - s.VirtualAddress < std::max(s.VirtualSize, s.RawSize))
            return true;
    return false;
}

bool TPeImage::ReadSymbols(std::vector<TPeSymbol>& symbols, std::string& error) const {
    symbols.clear();
    if (layout_ != TPeLayout::File)
        return Fail(error, "a loaded image has no COFF symbols");
    // Open checked that the table lies in the file.
    const uint8_t* table = data_ + headers_.PointerToSymbolTable;
    for (uint32_t i = 0; i < headers_.NumberOfSymbols; ++i) {
        const uint8_t* e = table + kSymbolSize * i;
        // Section numbers are signed and one-based; 0 and negative values (no section, absolute,
        // debug) are skipped.
        const auto section = static_cast<int16_t>(LoadU16(e + 12));
        if (section >= 1 && static_cast<size_t>(section) <= sections_.size()) {
            TPeSymbol sym;
            // A name whose first four bytes are zero is an offset into the string table, kept in
            // bytes 4 to 8.
            if (LoadU32(e) != 0)
                sym.Name = FixedName(e, 8);
            else if (!TableString(LoadU32(e + 4), sym.Name))
                return Fail(error, "a symbol name is not in the string table");
            sym.Rva = sections_[static_cast<size_t>(section - 1)].VirtualAddress + LoadU32(e + 8);
            // The derived-type bits of the COFF type field mark a function when they equal 0x20.
            sym.Function = (LoadU16(e + 14) & 0x30) == 0x20;
            symbols.push_back(std::move(sym));
        }
        // Byte 17 counts the auxiliary records that follow; the loop's own increment then moves
        // past the symbol itself.
        i += e[17]; // auxiliary entries
    }
    return true;
}

bool TPeImage::ReadExports(TPeExports& exports, std::string& error) const {
    exports = TPeExports();
    const TPeDataDirectory& directory = headers_.Directories[kPeExportDirectory];
    if (directory.Rva == 0 || directory.Size == 0)
        return true;
    if (!InSection(directory.Rva))
        return Fail(error, "the export directory lies outside every section");
    // 40 bytes cover the fields read here: counts at 20 and 24, table RVAs at 28, 32 and 36.
    const uint8_t* d = At(directory.Rva, 40);
    if (!d)
        return Fail(error, "the export directory reaches past the end of the image");
    exports.Characteristics = LoadU32(d);
    exports.FunctionCount = LoadU32(d + 20);
    const uint32_t nameCount = LoadU32(d + 24);
    // Every table must be there before anything is taken from its count.
    const uint8_t* functions = At(LoadU32(d + 28), 4ull * exports.FunctionCount);
    const uint8_t* names = At(LoadU32(d + 32), 4ull * nameCount);
    const uint8_t* ordinals = At(LoadU32(d + 36), 2ull * nameCount);
    if (exports.FunctionCount != 0 && !functions)
        return Fail(error, "the export address table reaches past the end of the image");
    if (nameCount != 0 && (!names || !ordinals))
        return Fail(error, "the export name tables reach past the end of the image");
    exports.Named.reserve(nameCount);
    for (uint32_t i = 0; i < nameCount; ++i) {
        const uint16_t ordinal = LoadU16(ordinals + 2 * i);
        // The name ordinal table holds indexes into the address table, so every one must lie below
        // FunctionCount.
        if (ordinal >= exports.FunctionCount)
            return Fail(error, "an export's ordinal lies past the export address table");
        TPeExport e;
        if (!ReadString(LoadU32(names + 4 * i), e.Name))
            return Fail(error, "an export name has no end within the image");
        e.Rva = LoadU32(functions + 4 * ordinal);
        // Unsigned wrap makes an RVA below the directory give a huge difference, so only an RVA
        // inside [Rva, Rva + Size) counts as a forwarder.
        e.Forwarder = e.Rva - directory.Rva < directory.Size;
        exports.Named.push_back(std::move(e));
    }
    return true;
}

bool TPeImage::ReadImports(std::vector<TPeImport>& imports, std::string& error) const {
    imports.clear();
    const uint32_t first = headers_.Directories[kPeImportDirectory].Rva;
    if (first == 0)
        return true;
    // Address tables of a sound image do not overlap: more slots than the span
    // holds mean descriptors that share one, read again and again.
    uint64_t slotsLeft = size_ / 4;
    for (uint64_t at = first;; at += 20) {
        // at grows by 20 per descriptor in 64 bits, so it is checked against the 32-bit RVA range
        // before each read.
        const uint8_t* d = at <= UINT32_MAX ? At(static_cast<uint32_t>(at), 20) : nullptr;
        if (!d)
            return Fail(error, "the import directory has no end within the image");
        const uint32_t nameRva = LoadU32(d + 12);
        // A descriptor with no name RVA ends the list, which is the only successful way out of the
        // loop.
        if (nameRva == 0)
            return true;
        TPeImport import;
        if (!ReadString(nameRva, import.LibraryName))
            return Fail(error, "an imported library's name has no end within the image");
        import.AddressTableRva = LoadU32(d + 16);
        if (import.AddressTableRva == 0)
            return Fail(error, "the import of " + import.LibraryName + " has no address table");
        for (uint64_t slot = import.AddressTableRva;; slot += 4) {
            const uint8_t* s = slot <= UINT32_MAX ? At(static_cast<uint32_t>(slot), 4) : nullptr;
            if (!s)
                return Fail(error, "the address table of " + import.LibraryName +
                                       " has no end within the image");
            // Counted before the zero entry is recognised, so terminators also use up the budget.
            if (slotsLeft-- == 0)
                return Fail(error, "the import address tables overlap");
            const uint32_t value = LoadU32(s);
            if (value == 0)
                break;
            import.Slots.push_back({static_cast<uint32_t>(slot), value});
        }
        imports.push_back(std::move(import));
    }
}

TPeImage OpenPeFile(const std::vector<uint8_t>& file) {
    TPeImage image;
    std::string error;
    if (!image.Open(file.data(), file.size(), TPeLayout::File, error))
        throw std::runtime_error(error);
    // Open accepts any PE32 machine; the host tools take only i386 images.
    if (image.Headers().Machine != kPeMachineI386)
        throw std::runtime_error("not an i686 image");
    return image;
}
