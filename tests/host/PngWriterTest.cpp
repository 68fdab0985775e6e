// The PNG writer against the tests' own reader (every CRC by zlib, the IDAT data
// inflated as one stream) and against readers nobody here wrote: ImageMagick and
// pngcheck.
#include "report/dialogs/PngWriter.h"

#include "report/delivery/Crc32.h"
#include "tests/host/PngReader.h"
#include "tests/host/RunCommand.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Bottom-up rows `stride` bytes apart; the bytes past the width are a marker that
// must never be written.
struct TImage {
    uint32_t Width, Height;
    size_t Stride;
    std::vector<uint8_t> Bits;
    // Maps a top-down row to the bottom-up storage: with Height 3, topDownY 0 reads stored row 2.
    uint8_t At(uint32_t x, uint32_t topDownY) const {
        return Bits[(Height - 1 - topDownY) * Stride + x];
    }
};

TImage Pattern(uint32_t width, uint32_t height, size_t stride) {
    // Every byte starts as the 0xEE marker, so the bytes past the width keep it; with width 5 and
    // stride 8 those are bytes 5 to 7 of each row.
    TImage image{width, height, stride, std::vector<uint8_t>(stride * height, 0xEE)};
    // Values wrap modulo 256, and neighbours differ by 31 across and 17 down, so a shifted or
    // flipped row does not match.
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            image.Bits[y * stride + x] = static_cast<uint8_t>(x * 31 + y * 17 + 1);
    return image;
}

TPngPalette Palette() {
    TPngPalette palette;
    // Each index gets a red equal to itself, so a wrong index always reads back as a wrong colour.
    for (int i = 0; i < 256; ++i)
        palette[static_cast<size_t>(i)] = {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                           static_cast<uint8_t>(i * 7)};
    return palette;
}

// The file's bytes, and the length of each piece the sink was given.
std::string Written(const TImage& image, std::vector<size_t>* pieces = nullptr) {
    // Appends each piece in the order the sink receives it, so the string is the file exactly as
    // streamed.
    std::string file;
    WritePng(image.Width, image.Height, image.Stride, image.Bits.data(), Palette(),
             [&](const uint8_t* data, size_t length) {
                 file.append(reinterpret_cast<const char*>(data), length);
                 if (pieces)
                     pieces->push_back(length);
             });
    return file;
}

void ExpectPixelsOf(const TImage& image, const TReadPng& png) {
    // A failing ASSERT ends only this helper at the first mismatch; the calling test goes on,
    // marked failed.
    ASSERT_EQ(png.Width, image.Width);
    ASSERT_EQ(png.Height, image.Height);
    for (uint32_t y = 0; y < image.Height; ++y) {
        ASSERT_EQ(png.Rows[y].size(), image.Width) << "row " << y;
        for (uint32_t x = 0; x < image.Width; ++x)
            ASSERT_EQ(png.Rows[y][x], image.At(x, y)) << "at " << x << "," << y;
    }
}

} // namespace

TEST(PngWriter, RowsGoTopDownWithExactlyTheWidthAfterAFilterByte) {
    struct Case {
        uint32_t width, height;
        size_t stride;
    };
    // One pixel; a width of 4; widths that are not multiples of 4 with the
    // stride of a bitmap; rows packed tight.
    for (const Case& c : {Case{1, 1, 4}, Case{4, 2, 4}, Case{5, 3, 8}, Case{13, 7, 13}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const TImage image = Pattern(c.width, c.height, c.stride);
        const TReadPng png = ReadPng(Written(image));
        // Exactly these four chunks in this order, and nothing else, for these small images.
        EXPECT_EQ(png.Chunks, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
        EXPECT_EQ(png.Header[8], 8) << "bit depth";
        EXPECT_EQ(png.Header[9], 3) << "indexed colour";
        ASSERT_EQ(png.Palette.size(), 256u);
        const TPngPalette palette = Palette();
        for (size_t i = 0; i < 256; ++i) {
            const TPngColour& entry = palette[i];
            // Each stored entry must come back as red, green and blue in that order.
            ASSERT_EQ(png.Palette[i], (TPngRgb{entry.Red, entry.Green, entry.Blue})) << i;
        }
        ExpectPixelsOf(image, png);
    }
}

TEST(PngWriter, ALargeNoisyImageSpansSeveralIdatChunksOfOneStream) {
    // Random bytes barely compress, so the deflate output of these 786432 pixels spans several
    // IDAT chunks.
    TImage image{1024, 768, 1024, std::vector<uint8_t>(1024 * 768)};
    std::mt19937 random(7);
    for (uint8_t& b : image.Bits)
        b = static_cast<uint8_t>(random());
    std::vector<size_t> pieces;
    const TReadPng png = ReadPng(Written(image, &pieces));
    ASSERT_GE(png.IdatLengths.size(), 3u);
    for (size_t i = 0; i + 1 < png.IdatLengths.size(); ++i)
        EXPECT_EQ(png.IdatLengths[i], kPngIdatLength) << "IDAT " << i << " is full";
    EXPECT_GT(png.IdatLengths.back(), 0u);
    EXPECT_LE(png.IdatLengths.back(), kPngIdatLength);
    ExpectPixelsOf(image, png);
    // The signature, then every chunk whole in one piece: a file can take them as
    // they come.
    ASSERT_EQ(pieces.size(), 1 + png.Chunks.size());
    EXPECT_EQ(pieces[0], 8u);
    // Pieces 0 to 2 are the signature, IHDR and PLTE, so IDAT i is piece 3 + i, its data wrapped
    // in 12 bytes of length, type and CRC.
    for (size_t i = 0; i < png.IdatLengths.size(); ++i)
        EXPECT_EQ(pieces[3 + i], png.IdatLengths[i] + 12);
}

TEST(PngWriter, NonsenseSizesAreRefusedBeforeAnythingIsWritten) {
    const std::vector<uint8_t> bits(64, 1);
    struct Case {
        const char* what;
        uint32_t width, height;
        size_t stride;
        const uint8_t* rows;
    };
    // Twice this value wraps past size_t: with a 64-bit size_t, 2^63 * 2 is 2^64, which is 0, so
    // stride times height wraps to 0 and must still be refused.
    const size_t huge = std::numeric_limits<size_t>::max() / 2 + 1;
    // 0x80000000 is one past the largest width or height PNG allows, 2^31 - 1.
    const Case cases[] = {
        {"no width", 0, 4, 4, bits.data()},
        {"no height", 4, 0, 4, bits.data()},
        {"rows shorter than the width", 5, 2, 4, bits.data()},
        {"stride times height past memory", 1, 2, huge, bits.data()},
        {"a width past the format", 0x80000000u, 1, 0x80000000u, bits.data()},
        {"a height past the format", 1, 0x80000000u, 1, bits.data()},
        {"no rows", 1, 1, 4, nullptr},
    };
    for (const Case& c : cases) {
        // Refusal must come before the first sink call, the signature included.
        bool written = false;
        EXPECT_THROW(WritePng(c.width, c.height, c.stride, c.rows, Palette(),
                              [&](const uint8_t*, size_t) { written = true; }),
                     EPngError)
            << c.what;
        EXPECT_FALSE(written) << c.what;
    }
    // A default-constructed sink is refused the same way.
    EXPECT_THROW(WritePng(1, 1, 4, bits.data(), Palette(), TPngSink()), EPngError);
}

// A file that fills up mid-way: the sink's error passes on, and the deflate
// state is freed (the leak checker of this build would fail the test).
TEST(PngWriter, ASinkThatFailsStopsTheWriting) {
    const TImage image = Pattern(300, 200, 300);
    // Call 0 is the signature and call 2 is PLTE, so these three fail at the chunks the trailing
    // comment names; this image needs a single IDAT.
    for (int failAt : {1, 3, 4}) { // IHDR, the IDAT chunk, IEND
        int calls = 0;
        EXPECT_THROW(WritePng(image.Width, image.Height, image.Stride, image.Bits.data(), Palette(),
                              [&](const uint8_t*, size_t) {
                                  // calls++ counts the failing call too, hence failAt + 1 below
                                  // when no later call comes.
                                  if (calls++ == failAt)
                                      throw std::runtime_error("disk full");
                              }),
                     std::runtime_error);
        EXPECT_EQ(calls, failAt + 1) << "nothing is written after the failure";
    }
}

TEST(PngWriter, Crc32IsTheStandardChecksumInAnyPieces) {
    // 0xCBF43926 is the standard CRC-32 check value for "123456789"; Crc32 takes and returns the
    // register without the inversions, so the caller starts from 0xFFFFFFFF and XORs with it at
    // the end.
    EXPECT_EQ(Crc32(0xFFFFFFFFu, "123456789", 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
    std::vector<uint8_t> data(5000);
    std::mt19937 random(3);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(random());
    uint32_t crc = 0xFFFFFFFFu;
    // Piece lengths 1, 4, 13, 40, 121, 364, 96 and onward (step * 3 mod 997 + 1) split the data at
    // varied points, and min clips the last piece to what is left.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 997 + 1)
        crc = Crc32(crc, data.data() + at, std::min(step, data.size() - at));
    // zlib's crc32 applies both inversions itself, so the two results must agree.
    EXPECT_EQ(crc ^ 0xFFFFFFFFu, crc32(0, data.data(), static_cast<uInt>(data.size())));
}

TEST(PngWriter, PngcheckAndImageMagickReadTheFiles) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("png-writer-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    TImage noisy{640, 480, 640, std::vector<uint8_t>(640 * 480)};
    std::mt19937 random(11);
    for (uint8_t& b : noisy.Bits)
        b = static_cast<uint8_t>(random());
    struct Case {
        const char* name;
        TImage image;
    };
    const Case cases[] = {
        {"odd.png", Pattern(5, 3, 8)}, {"one.png", Pattern(1, 1, 4)}, {"noisy.png", noisy}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (folder / c.name).string();
        // The temporary ofstream is flushed and closed at the end of this statement, before any
        // tool reads the file.
        std::ofstream(file, std::ios::binary) << Written(c.image);
        int status = 0;
        // Paths are single-quoted for the shell, and the tool's output is printed when a check
        // fails.
        std::string out = RunCommand("pngcheck -v '" + file + "'", status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
        // The format prints width, height and format name with no trailing newline, so the whole
        // output can be compared.
        out = RunCommand("identify -format '%w %h %m' '" + file + "'", status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out,
                  std::to_string(c.image.Width) + " " + std::to_string(c.image.Height) + " PNG");
        // The colour ImageMagick finds at the last pixel of the top row: the
        // palette's red, green and blue in that order.
        const uint32_t x = c.image.Width - 1;
        // The crop keeps only the last pixel of the top row, and txt:- prints it with its colour
        // as #RRGGBB.
        out = RunCommand("convert '" + file + "' -crop 1x1+" + std::to_string(x) + "+0 txt:-",
                         status);
        const TPngColour colour = Palette()[c.image.At(x, 0)];
        // Seven characters and the terminating NUL.
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02X%02X%02X", colour.Red, colour.Green, colour.Blue);
        EXPECT_NE(out.find(hex), std::string::npos) << hex << " in " << out;
    }
    // Reached even after a failed check, as every check in the loop is a non-fatal EXPECT.
    std::filesystem::remove_all(folder);
}
