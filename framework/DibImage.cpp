/*
 * Reads the header of a packed DIB, checks it against the supported formats and the buffer length,
 * and records where the pixels start. It also expands 1-, 4-, 8- or 24-bit rows into 24-bit rows,
 * which TPixels24 then reads and writes by coordinate. ParseDib fills the TDibInfo whose Stride,
 * Palette and BitsOffset ConvertDibTo24 relies on, so parsing comes first and the bits passed in
 * start at data + BitsOffset. Every row size comes from DibStride, so source, destination and
 * accessor agree on padding.
 */
#include "framework/DibImage.h"

#include "framework/Classes.h"

#include <cstring>

size_t DibStride(int32_t width, uint16_t bitCount) {
    // Bits per row are rounded up to a multiple of 32, then turned into bytes. A width of 5 at 24
    // bits gives 120 bits, rounded to 128, so 16 bytes.
    return ((static_cast<size_t>(width) * bitCount + 31) / 32) * 4;
}

bool ParseDib(const uint8_t* data, size_t size, TDibInfo& info, std::string& error) {
    TByteReader r(data, size);
    uint32_t headerSize = 0, compression = 0, sizeImage = 0, colorsUsed = 0, colorsImportant = 0;
    int32_t width = 0, height = 0, xppm = 0, yppm = 0;
    uint16_t planes = 0, bitCount = 0;
    // These are the fields of a 40-byte info header, read in order. A declared header size under
    // 40 is refused because those fields would not all lie inside it.
    if (!r.ReadU32(headerSize) || headerSize < 40 || !r.ReadI32(width) || !r.ReadI32(height) ||
        !r.ReadU16(planes) || !r.ReadU16(bitCount) || !r.ReadU32(compression) ||
        !r.ReadU32(sizeImage) || !r.ReadI32(xppm) || !r.ReadI32(yppm) || !r.ReadU32(colorsUsed) ||
        !r.ReadU32(colorsImportant)) {
        error = "the bitmap header is incomplete";
        return false;
    }
    // Any header bytes beyond the first 40 are skipped, so the colour table is read from just
    // after the declared header size.
    if (!r.Seek(headerSize)) {
        error = "the bitmap header is larger than the data";
        return false;
    }
    // 32767 keeps every size computation below far inside 32 bits of rows.
    if (width <= 0 || width > 32767 || height == 0 || height < -32767 || height > 32767) {
        error = "the bitmap size is out of range";
        return false;
    }
    if (planes != 1 || (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24)) {
        error = "the pixel format is not supported";
        return false;
    }
    if (compression != 0) {
        error = "compressed bitmaps are not supported";
        return false;
    }
    // Only 1, 4 and 8 bits need a colour table. A colorsUsed of 0 means the full table, for
    // example 16 entries at 4 bits, and a count above 1 << bitCount is refused.
    uint32_t maxColors = bitCount <= 8 ? (1u << bitCount) : 0;
    uint32_t paletteCount = colorsUsed != 0 ? colorsUsed : maxColors;
    if (paletteCount > maxColors && bitCount <= 8) {
        error = "the colour table is too large";
        return false;
    }
    if (bitCount == 24)
        paletteCount = colorsUsed <= 256 ? colorsUsed : 256; // an optional table, unused
    info.Palette.assign(paletteCount, 0);
    for (uint32_t i = 0; i < paletteCount; ++i) {
        if (!r.ReadU32(info.Palette[i])) {
            error = "the colour table is incomplete";
            return false;
        }
    }
    info.Width = width;
    // A negative height marks top-down rows; only its magnitude is kept as Height.
    info.Height = height < 0 ? -height : height;
    info.BottomUp = height > 0;
    info.BitCount = bitCount;
    info.HeaderSize = headerSize;
    info.Stride = DibStride(width, bitCount);
    info.BitsOffset = r.Position();
    // With both dimensions limited to 32767, the widest row is 98300 bytes, and stride times rows
    // stays below 2^32.
    if (info.Stride * static_cast<size_t>(info.Height) > r.Remaining()) {
        error = "the pixel data is incomplete";
        return false;
    }
    return true;
}

void ConvertDibTo24(const TDibInfo& info, const uint8_t* bits, uint8_t* dst) {
    size_t dstStride = DibStride(info.Width, 24);
    // Rows are converted in source order, so the output keeps info.BottomUp. Each output row is
    // zeroed first, so its padding bytes are defined.
    for (int32_t row = 0; row < info.Height; ++row) {
        const uint8_t* src = bits + info.Stride * static_cast<size_t>(row);
        uint8_t* out = dst + dstStride * static_cast<size_t>(row);
        std::memset(out, 0, dstStride);
        for (int32_t x = 0; x < info.Width; ++x) {
            uint32_t entry = 0;
            if (info.BitCount == 24) {
                std::memcpy(out + 3 * x, src + 3 * x, 3);
                continue;
            }
            unsigned index;
            if (info.BitCount == 8) {
                index = src[x];
            } else if (info.BitCount == 4) {
                uint8_t b = src[x / 2];
                // The high nibble holds the left pixel: a byte 0x3A gives index 3 for an even x
                // and 10 for an odd x.
                index = (x % 2 == 0) ? (b >> 4) : (b & 0x0F);
            } else {
                // The most significant bit is the leftmost pixel: x = 9 reads bit 6 of byte 1.
                index = (src[x / 8] >> (7 - x % 8)) & 1;
            }
            // An index beyond a short colour table leaves entry at 0, which is black.
            if (index < info.Palette.size())
                entry = info.Palette[index];
            // Table entries hold blue in the low byte, then green and red, which matches the byte
            // order of 24-bit pixels.
            out[3 * x] = static_cast<uint8_t>(entry);           // blue
            out[3 * x + 1] = static_cast<uint8_t>(entry >> 8);  // green
            out[3 * x + 2] = static_cast<uint8_t>(entry >> 16); // red
        }
    }
}

uint8_t* TPixels24::At(int x, int y) const {
    if (!Bits || x < 0 || y < 0 || x >= Width || y >= Height)
        return nullptr;
    // Bottom-up storage keeps the top row last: with Height 10, y = 0 maps to stored row 9.
    size_t row = BottomUp ? static_cast<size_t>(Height - 1 - y) : static_cast<size_t>(y);
    return Bits + row * Stride() + 3 * static_cast<size_t>(x);
}

TColor TPixels24::Get(int x, int y) const {
    const uint8_t* p = At(x, y);
    if (!p)
        return clBlack;
    // Stored bytes are blue, green, red, while TColor keeps red in the low byte. Bytes {0x10,
    // 0x20, 0x30} therefore read as 0x102030.
    return static_cast<TColor>(p[2] | (p[1] << 8) | (p[0] << 16));
}

void TPixels24::Set(int x, int y, TColor rgb) {
    uint8_t* p = At(x, y);
    if (!p)
        return;
    // This is the inverse of Get: the low byte of rgb, red, goes to p[2].
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
}
