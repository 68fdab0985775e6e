/*
 * Encodes an 8-bit palette image as a PNG and streams it to a caller's sink. CheckSizes rejects
 * bad input before any byte goes out. WritePng then sends the signature, IHDR and PLTE through
 * WriteSmallChunk. It deflates the rows straight into one reused IDAT buffer, which FrameChunk
 * wraps in length, type and CRC, and ends with IEND. TDeflate ties the zlib stream to scope, so an
 * exception from zlib or from the sink still frees it.
 */
#include "report/dialogs/PngWriter.h"

#include "report/delivery/Compression.h"
#include "report/delivery/Crc32.h"

#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// Big-endian, the order PNG uses for every length and size field.
void PutU32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

// Fills in the frame of a chunk whose data already lie at chunk + 8: length and
// type before them, the CRC of type and data after them.
void FrameChunk(uint8_t* chunk, const char type[4], size_t length) {
    PutU32(chunk, static_cast<uint32_t>(length));
    for (int i = 0; i < 4; ++i)
        chunk[4 + i] = static_cast<uint8_t>(type[i]);
    // The CRC covers the four type bytes and the data, not the length; it is seeded with
    // 0xFFFFFFFF and the result inverted. For a 13-byte IHDR it spans chunk[4..20] and is stored
    // at chunk + 21.
    PutU32(chunk + 8 + length, Crc32(0xFFFFFFFFu, chunk + 4, length + 4) ^ 0xFFFFFFFFu);
}

void WriteSmallChunk(const TPngSink& sink, const char type[4], const uint8_t* data, size_t length) {
    // Twelve extra bytes: four of length and four of type before the data, four of CRC after. For
    // IEND, with length 0, the chunk is just these twelve.
    std::vector<uint8_t> chunk(length + 12);
    for (size_t i = 0; i < length; ++i)
        chunk[8 + i] = data[i];
    FrameChunk(chunk.data(), type, length);
    sink(chunk.data(), chunk.size());
}

// Owns the deflate state: ended on every path, also when the sink raises.
class TDeflate {
public:
    TDeflate() {
        // Level 9 is the strongest compression. An init that fails raises inside the constructor,
        // so the destructor never runs and deflateEnd is never called on a stream that was not
        // opened.
        const int rc = deflateInit(&z, 9);
        if (rc != Z_OK)
            RaiseZLibError(rc);
    }
    ~TDeflate() { deflateEnd(&z); }
    TDeflate(const TDeflate&) = delete;
    TDeflate& operator=(const TDeflate&) = delete;
    z_stream z{};
};

void CheckSizes(uint32_t width, uint32_t height, size_t stride, const uint8_t* rows,
                const TPngSink& sink) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width == 0 || height == 0)
        throw EPngError("A PNG image of " + size + " pixels has no pixels.");
    // PNG caps width and height at 2^31 - 1.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        throw EPngError("A PNG image of " + size + " pixels is larger than the format allows.");
    if (stride < width)
        throw EPngError("The rows of a PNG image of " + size + " pixels are " +
                        std::to_string(stride) + " bytes apart, shorter than a row.");
    // Guards stride * height, the size of the row buffer, against overflow; stride is nonzero here
    // because it is at least the width, which is nonzero.
    if (height > std::numeric_limits<size_t>::max() / stride)
        throw EPngError("The rows of a PNG image of " + size + " pixels do not fit in memory.");
    if (!rows)
        throw EPngError("A PNG image of " + size + " pixels has no rows.");
    if (!sink)
        throw EPngError("A PNG image of " + size + " pixels has nowhere to go.");
}

} // namespace

void WritePng(uint32_t width, uint32_t height, size_t stride, const uint8_t* bottomUpRows,
              const TPngPalette& palette, const TPngSink& sink) {
    // Every check comes before the signature, so a bad size leaves the sink untouched.
    CheckSizes(width, height, stride, bottomUpRows, sink);
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    sink(signature, sizeof signature);

    uint8_t header[13] = {};
    PutU32(header, width);
    PutU32(header + 4, height);
    header[8] = 8; // bits per index
    header[9] = 3; // indexed colour; compression, filter and interlace stay 0
    WriteSmallChunk(sink, "IHDR", header, sizeof header);

    // PLTE always carries all 256 entries, 768 bytes, whether or not the image uses them.
    uint8_t colours[256 * 3];
    for (size_t i = 0; i < 256; ++i) {
        colours[i * 3] = palette[i].Red;
        colours[i * 3 + 1] = palette[i].Green;
        colours[i * 3 + 2] = palette[i].Blue;
    }
    WriteSmallChunk(sink, "PLTE", colours, sizeof colours);

    // Deflate writes straight into the data of the next IDAT chunk; room for the
    // chunk's frame around them spares a copy.
    std::vector<uint8_t> chunk(8 + kPngIdatLength + 4);
    TDeflate stream;
    z_stream& z = stream.z;
    auto emit = [&] {
        // The bytes deflate has written since next_out was last reset. For example, with 1000
        // bytes still free, filled is kPngIdatLength - 1000.
        const size_t filled = kPngIdatLength - z.avail_out;
        FrameChunk(chunk.data(), "IDAT", filled);
        sink(chunk.data(), filled + 12);
        // Points the output back at the data area of the same buffer, which is reused for each
        // IDAT once the sink has taken the previous one.
        z.next_out = chunk.data() + 8;
        z.avail_out = static_cast<uInt>(kPngIdatLength);
    };
    z.next_out = chunk.data() + 8;
    z.avail_out = static_cast<uInt>(kPngIdatLength);
    auto feed = [&](const uint8_t* data, size_t length) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = static_cast<uInt>(length);
        // A chunk is emitted only when the buffer is full, so every IDAT before the last carries
        // exactly kPngIdatLength bytes.
        while (z.avail_in > 0) {
            if (z.avail_out == 0)
                emit();
            // With Z_NO_FLUSH deflate may keep input without producing output; the loop runs until
            // all input is consumed.
            const int rc = deflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK)
                RaiseZLibError(rc);
        }
    };
    const uint8_t noFilter = 0;
    for (uint32_t row = 0; row < height; ++row) {
        // Each scanline starts with its filter type byte; 0 leaves the row unfiltered.
        feed(&noFilter, 1);
        // Row 0 of the PNG is the last row in memory. For height 3 the rows are read from offsets
        // 2*stride, stride, then 0.
        feed(bottomUpRows + static_cast<size_t>(height - 1 - row) * stride, width);
    }
    // Z_FINISH flushes what deflate still holds. Z_OK means the output buffer filled up, so it is
    // emitted and the loop runs again until Z_STREAM_END.
    for (;;) {
        if (z.avail_out == 0)
            emit();
        const int rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK)
            RaiseZLibError(rc);
    }
    // Sends the last, partial chunk. It is skipped when the buffer is empty, so no zero-length
    // IDAT is written.
    if (z.avail_out < kPngIdatLength)
        emit();

    WriteSmallChunk(sink, "IEND", nullptr, 0);
}
