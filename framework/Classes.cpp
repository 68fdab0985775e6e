/*
 * Implements three pieces. The string list announces its edits through Changed and OnChange, and
 * these can be batched between BeginUpdate and EndUpdate. Of the two memory streams, one reads
 * borrowed bytes and one grows its own buffer. The bounded reader decodes little-endian integers
 * and LEB128 from a byte buffer. Every list edit ends in Announce, and each reader decode moves
 * the position only when it succeeds.
 */
#include "framework/Classes.h"

#include "framework/SysUtils.h"

#include <algorithm>
#include <cstring>

const std::string& TStringList::operator[](int index) const {
    CheckIndex(index, false);
    return items_[static_cast<size_t>(index)];
}

void TStringList::Add(std::string s) {
    items_.push_back(std::move(s));
    // Each edit that changes the list ends in Announce.
    Announce();
}

void TStringList::Insert(int index, std::string s) {
    // allowEnd lets index equal Count, which appends.
    CheckIndex(index, true);
    items_.insert(items_.begin() + index, std::move(s));
    Announce();
}

void TStringList::Delete(int index) {
    CheckIndex(index, false);
    items_.erase(items_.begin() + index);
    Announce();
}

void TStringList::Put(int index, std::string s) {
    CheckIndex(index, false);
    items_[static_cast<size_t>(index)] = std::move(s);
    Announce();
}

void TStringList::Clear() {
    // Clearing an empty list announces nothing.
    if (items_.empty())
        return;
    items_.clear();
    Announce();
}

void TStringList::Assign(const TStringList& other) {
    // Assigning a list to itself is a no-op. Otherwise the change is announced even when the
    // contents were equal, and OnChange is not copied.
    if (&other == this)
        return;
    items_ = other.items_;
    Announce();
}

// {"a", "b"} gives "a\r\nb\r\n"; an empty list gives "".
std::string TStringList::Text() const {
    std::string text;
    for (const auto& line : items_) {
        text += line;
        text += "\r\n";
    }
    return text;
}

void TStringList::SetText(const std::string& text) {
    // "a\r\nb\n\nc" gives "a", "b", "", "c". CR LF counts as one break, LF CR as two, and "a\n"
    // gives just "a". An empty text leaves an empty list and still announces.
    std::vector<std::string> lines;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\r' || text[i] == '\n') {
            lines.emplace_back(text, start, i - start);
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Text after the last break, if any, becomes the final line.
    if (start < text.size())
        lines.emplace_back(text, start);
    items_ = std::move(lines);
    Announce();
}

void TStringList::EndUpdate() {
    // An EndUpdate with no open bracket is ignored. Only the outermost EndUpdate fires, only if
    // something changed inside the bracket, and only once however many edits there were.
    if (updateCount_ > 0 && --updateCount_ == 0 && changedInUpdate_) {
        changedInUpdate_ = false;
        Changed();
    }
}

void TStringList::Announce() {
    // Inside a bracket the change is only recorded.
    if (updateCount_ > 0) {
        changedInUpdate_ = true;
        return;
    }
    Changed();
}

// An override should call this to keep OnChange firing.
void TStringList::Changed() {
    if (OnChange)
        OnChange(this);
}

void TStringList::CheckIndex(int index, bool allowEnd) const {
    // With Count 3, Put and Delete accept 0 to 2 and Insert accepts 0 to 3.
    int limit = Count() + (allowEnd ? 1 : 0);
    if (index < 0 || index >= limit)
        throw EConvertError("List index out of bounds (" + std::to_string(index) + ")");
}

void TStream::ReadBuffer(void* buffer, size_t count) {
    // A short read still consumes the bytes it got.
    if (Read(buffer, count) != count)
        throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
    // On TCustomMemoryStream, whose Write reports 0, this throws for any nonzero count.
    if (Write(buffer, count) != count)
        throw Exception("Stream write error");
}

// The target is clamped below at 0 but not above: End with offset 10 on a 5-byte stream gives 15.
// Reads from there return 0 bytes, and TMemoryStream's Write fills the gap.
static int64_t SeekTarget(int64_t offset, TSeekOrigin origin, size_t position, size_t size) {
    int64_t base = origin == TSeekOrigin::Beginning ? 0
                   : origin == TSeekOrigin::Current ? static_cast<int64_t>(position)
                                                    : static_cast<int64_t>(size);
    int64_t target = base + offset;
    return target < 0 ? 0 : target;
}

void TCustomMemoryStream::SetPointer(const void* data, size_t size) {
    // The bytes are borrowed; the caller keeps them alive for the stream's life.
    data_ = static_cast<const uint8_t*>(data);
    size_ = size;
    position_ = 0;
}

size_t TCustomMemoryStream::Read(void* buffer, size_t count) {
    if (position_ >= size_)
        return 0;
    size_t n = std::min(count, size_ - position_);
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

size_t TCustomMemoryStream::Write(const void*, size_t) {
    return 0;
}

int64_t TCustomMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    position_ = static_cast<size_t>(SeekTarget(offset, origin, position_, size_));
    return static_cast<int64_t>(position_);
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
    if (position_ >= bytes_.size())
        return 0;
    size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

// Writing past the end grows the buffer, and the gap is zero-filled: with size 4 and position 10,
// writing 2 bytes gives size 12 with bytes 4 to 9 zero.
size_t TMemoryStream::Write(const void* buffer, size_t count) {
    if (count == 0)
        return 0;
    if (position_ + count > bytes_.size())
        bytes_.resize(position_ + count);
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ += count;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    position_ = static_cast<size_t>(SeekTarget(offset, origin, position_, bytes_.size()));
    return static_cast<int64_t>(position_);
}

void TMemoryStream::Clear() {
    bytes_.clear();
    position_ = 0;
}

bool TByteReader::Seek(size_t position) {
    // Seeking to Size itself is allowed and leaves the reader at the end.
    if (position > size_)
        return false;
    position_ = position;
    return true;
}

bool TByteReader::Skip(size_t count) {
    if (count > Remaining())
        return false;
    position_ += count;
    return true;
}

// The position moves only when the bytes are there.
const uint8_t* TByteReader::View(size_t count) {
    if (count > Remaining())
        return nullptr;
    const uint8_t* p = data_ + position_;
    position_ += count;
    return p;
}

bool TByteReader::ReadBytes(void* buffer, size_t count) {
    const uint8_t* p = View(count);
    if (!p)
        return false;
    if (count)
        std::memcpy(buffer, p, count);
    return true;
}

bool TByteReader::ReadU8(uint8_t& value) {
    return ReadBytes(&value, 1);
}

bool TByteReader::ReadU16(uint16_t& value) {
    const uint8_t* p = View(2);
    if (!p)
        return false;
    // Bytes 0x34 0x12 give 0x1234.
    value = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool TByteReader::ReadU32(uint32_t& value) {
    const uint8_t* p = View(4);
    if (!p)
        return false;
    value = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return true;
}

bool TByteReader::ReadI32(int32_t& value) {
    uint32_t u;
    if (!ReadU32(u))
        return false;
    // The bits are reinterpreted as two's complement: FF FF FF FF gives -1.
    value = static_cast<int32_t>(u);
    return true;
}

bool TByteReader::ReadU64(uint64_t& value) {
    const uint8_t* p = View(8);
    if (!p)
        return false;
    // The first four bytes are the low half.
    value = static_cast<uint64_t>(LoadU32(p)) | static_cast<uint64_t>(LoadU32(p + 4)) << 32;
    return true;
}

bool TByteReader::ReadULEB128(uint64_t& value) {
    // Each byte holds 7 bits, lowest group first, with the high bit set on every byte but the
    // last: E5 8E 26 gives 0x65 + (0x0E << 7) + (0x26 << 14) = 624485. The loop walks a local
    // index and position_ moves only on success, so a failed read leaves it where it was.
    uint64_t result = 0;
    unsigned shift = 0;
    for (size_t at = position_; at < size_; ++at, shift += 7) {
        const uint8_t byte = data_[at];
        const uint64_t bits = byte & 0x7F;
        if (shift < 64) {
            // The bits shifted out past 64 must be zero.
            if (shift > 57 && (bits >> (64 - shift)) != 0)
                return false;
            result |= bits << shift;
        } else if (bits != 0) {
            return false;
        }
        if (!(byte & 0x80)) {
            value = result;
            position_ = at + 1;
            return true;
        }
    }
    // The data ended before a byte without the continuation bit.
    return false;
}

bool TByteReader::ReadSLEB128(int64_t& value) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (size_t at = position_; at < size_; ++at, shift += 7) {
        const uint8_t byte = data_[at];
        const uint64_t bits = byte & 0x7F;
        if (shift < 64) {
            result |= bits << shift;
            // Bits past 64 must repeat the sign: all ones or all zeros.
            if (shift > 57) {
                const uint64_t rest = bits >> (64 - shift);
                const uint64_t all = 0x7F >> (64 - shift);
                const bool negative = (result >> 63) != 0;
                if (rest != (negative ? all : 0))
                    return false;
            }
        } else if (bits != ((result >> 63) ? 0x7Fu : 0u)) {
            return false;
        }
        if (!(byte & 0x80)) {
            // A last byte with bit 6 set extends the sign. 0x7F gives -1, and 0x80 0x7F gives
            // 0x3F80 filled with ones from bit 14, which is -128.
            if (shift + 7 < 64 && (byte & 0x40))
                result |= ~uint64_t{0} << (shift + 7);
            value = static_cast<int64_t>(result);
            position_ = at + 1;
            return true;
        }
    }
    return false;
}

// Low byte first; only the low 16 bits are written, so 0x12345 gives 45 23.
void AppendU16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    // 0x11223344 gives 44 33 22 11.
    AppendU16(out, value & 0xFFFF);
    AppendU16(out, value >> 16);
}
