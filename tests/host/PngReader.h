// A small PNG reader of the tests' own, for 8-bit indexed images as the library
// writes them: walks the chunks, checks each CRC with zlib's crc32, inflates the
// IDAT data as one zlib stream and takes each row after its filter byte 0.
// Raises std::runtime_error saying what is wrong.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

struct TPngRgb {
    uint8_t Red, Green, Blue;
    bool operator==(const TPngRgb&) const = default;
};

struct TReadPng {
    uint32_t Width = 0, Height = 0;
    std::vector<uint8_t> Header;            // IHDR's 13 bytes
    std::vector<TPngRgb> Palette;           // PLTE's entries
    std::vector<std::string> Chunks;        // the chunk types in file order
    std::vector<size_t> IdatLengths;        // each IDAT's data length
    std::vector<std::vector<uint8_t>> Rows; // top row first, Width indexes each

    // Looks a pixel up through the palette: at() throws std::out_of_range for an x or y outside
    // Rows, and an index with no palette entry throws runtime_error.
    TPngRgb Colour(uint32_t x, uint32_t y) const {
        const uint8_t index = Rows.at(y).at(x);
        if (index >= Palette.size())
            throw std::runtime_error("index " + std::to_string(index) + " past the palette");
        return Palette[index];
    }
};

// Parses the whole file in one pass, and any failure throws before a result is returned.
inline TReadPng ReadPng(const std::string& file) {
    auto fail = [](const std::string& why) -> void { throw std::runtime_error(why); };
    // Reads the big-endian 32-bit value PNG uses for lengths, sizes and CRCs, starting at byte at;
    // callers check first that the four bytes are there.
    auto u32 = [&](size_t at) {
        return static_cast<uint32_t>(
            static_cast<uint8_t>(file[at]) << 24 | static_cast<uint8_t>(file[at + 1]) << 16 |
            static_cast<uint8_t>(file[at + 2]) << 8 | static_cast<uint8_t>(file[at + 3]));
    };
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (file.compare(0, 8, signature, 8) != 0)
        fail("no PNG signature");
    TReadPng png;
    std::string idat;
    size_t at = 8;
    // Stops right after IEND is taken, so anything behind it is left for the check after the loop.
    while (png.Chunks.empty() || png.Chunks.back() != "IEND") {
        // at never passes file.size(), so this subtraction cannot wrap; 12 bytes are the length,
        // type and CRC of an empty chunk.
        if (file.size() - at < 12)
            fail("chunk " + std::to_string(png.Chunks.size()) + " is cut short");
        const uint32_t length = u32(at);
        // PNG caps lengths at 2^31 - 1, and the second test cannot wrap because at + 12 is known
        // to fit. With 20 bytes left and a length of 9, 20 - 12 = 8 < 9 fails.
        if (length > 0x7FFFFFFFu || file.size() - at - 12 < length)
            fail("chunk " + std::to_string(png.Chunks.size()) + " runs past the file");
        const std::string type = file.substr(at + 4, 4);
        const std::string data = file.substr(at + 8, length);
        // The CRC covers type and data but not the length field, hence the start at at + 4 and the
        // length + 4 bytes.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(file.data() + at + 4),
                                static_cast<uInt>(length + 4));
        if (u32(at + 8 + length) != crc)
            fail(type + " has a wrong CRC");
        // Both sides are true only for IHDR as chunk 0, so a second IHDR later and a first chunk
        // of any other type both fail here.
        if (png.Chunks.empty() != (type == "IHDR"))
            fail("IHDR is not the first chunk");
        // An IDAT that follows some other chunk after IDATs were already seen means their run was
        // broken.
        if (type == "IDAT" && !png.IdatLengths.empty() && png.Chunks.back() != "IDAT")
            fail("the IDAT chunks are not consecutive");
        png.Chunks.push_back(type);
        if (type == "IHDR") {
            if (length != 13)
                fail("IHDR is not 13 bytes");
            png.Header.assign(data.begin(), data.end());
            png.Width = u32(at + 8);
            png.Height = u32(at + 12);
        } else if (type == "PLTE") {
            if (length % 3 != 0 || length > 768)
                fail("PLTE of " + std::to_string(length) + " bytes");
            for (size_t i = 0; i < length; i += 3)
                png.Palette.push_back({static_cast<uint8_t>(data[i]),
                                       static_cast<uint8_t>(data[i + 1]),
                                       static_cast<uint8_t>(data[i + 2])});
        } else if (type == "IDAT") {
            png.IdatLengths.push_back(length);
            idat += data;
        } else if (type == "IEND" && length != 0) {
            fail("IEND holds data");
        }
        at += 12 + length;
    }
    if (at != file.size())
        fail("bytes after IEND");
    // Header surely holds 13 bytes here, since the loop runs only after a first chunk that passed
    // as a 13-byte IHDR. Bytes 8 to 12 are bit depth, colour type (3 is indexed), then the
    // compression, filter and interlace methods.
    if (png.Header[8] != 8 || png.Header[9] != 3 || png.Header[10] || png.Header[11] ||
        png.Header[12])
        fail("not an 8-bit indexed image without interlace");

    // One stream over all IDAT data, ending exactly where they end.
    const size_t rowLength = size_t{png.Width} + 1;
    // One byte more than the rows need, so a stream that inflates to more shows up as produced
    // past the size rather than stopping at a full buffer; for 5 x 3 that is 6 * 3 + 1 = 19 bytes.
    std::vector<uint8_t> raw(rowLength * png.Height + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        fail("inflateInit");
    z.next_in = reinterpret_cast<Bytef*>(idat.data());
    z.avail_in = static_cast<uInt>(idat.size());
    z.next_out = raw.data();
    z.avail_out = static_cast<uInt>(raw.size());
    // One call with all the input and the whole output buffer: Z_STREAM_END comes only if the
    // stream ends within both.
    const int rc = inflate(&z, Z_FINISH);
    // Both are read before inflateEnd frees the stream.
    const size_t left = z.avail_in, produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END)
        fail("the IDAT data are not one whole zlib stream (" + std::to_string(rc) + ")");
    if (left != 0)
        fail("bytes after the zlib stream");
    if (produced != rowLength * png.Height)
        fail(std::to_string(produced) + " bytes of rows for " + std::to_string(png.Width) + " x " +
             std::to_string(png.Height));
    // Only filter type 0 is accepted, so each row's bytes after its filter byte are the palette
    // indexes as stored.
    for (uint32_t y = 0; y < png.Height; ++y) {
        const uint8_t* row = raw.data() + y * rowLength;
        if (row[0] != 0)
            fail("row " + std::to_string(y) + " has filter " + std::to_string(row[0]));
        png.Rows.emplace_back(row + 1, row + rowLength);
    }
    return png;
}
