/*
 * Parses a text picture into a 16-colour image and writes it as a 4-bit BMP file or as a one-image
 * ICO file. The text holds legend lines, each giving a character a palette index or "transparent",
 * then a "pixels" line and the pixel rows. ParseBitmapSource turns it into a TBitmapSource whose
 * Pixels are pushed row by row, with -1 for transparent. WriteBmp4 and WriteIco4 both have PutDib
 * write the info header, colour table and bottom-up rows, and each puts its own file header in
 * front.
 */
#include "framework/Classes.h"
#include "tools/BitmapSource.h"

#include <map>
#include <sstream>
#include <stdexcept>

// Copied as it stands into every colour table PutDib writes; a legend index picks the entry at
// that position.
const uint8_t kStandardPalette[16][4] = {
    {0, 0, 0, 0},       {0, 0, 128, 0},   {0, 128, 0, 0},   {0, 128, 128, 0},
    {128, 0, 0, 0},     {128, 0, 128, 0}, {128, 128, 0, 0}, {192, 192, 192, 0},
    {128, 128, 128, 0}, {0, 0, 255, 0},   {0, 255, 0, 0},   {0, 255, 255, 0},
    {255, 0, 0, 0},     {255, 0, 255, 0}, {255, 255, 0, 0}, {255, 255, 255, 0},
};

namespace {

// Every parse error names the 1-based source line it was found on.
[[noreturn]] void Fail(int line, const std::string& what) {
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

size_t Stride(int width, int bits) {
    // Rows are padded to whole 32-bit words: width 5 at 4 bits is 20 bits, (20 + 31) / 32 = 1
    // word, so 4 bytes; width 40 at 1 bit is (40 + 31) / 32 = 2 words, so 8 bytes.
    return ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
}

// Info header, colour table and 4-bit rows; icons double the height and add a mask.
void PutDib(std::vector<uint8_t>& out, const TBitmapSource& s, bool withMask) {
    size_t colorRows = Stride(s.Width, 4) * s.Height;
    size_t maskRows = withMask ? Stride(s.Width, 1) * s.Height : 0;
    AppendU32(out, 40);
    AppendU32(out, static_cast<uint32_t>(s.Width));
    // An icon's height counts the colour rows and the mask rows together, so it is doubled.
    AppendU32(out, static_cast<uint32_t>(withMask ? 2 * s.Height : s.Height));
    AppendU16(out, 1);
    AppendU16(out, 4);
    AppendU32(out, 0);
    // The image size covers the colour rows plus, for icons, the mask rows.
    AppendU32(out, static_cast<uint32_t>(colorRows + maskRows));
    AppendU32(out, 0);
    AppendU32(out, 0);
    AppendU32(out, 16);
    AppendU32(out, 0);
    for (const auto& entry : kStandardPalette)
        out.insert(out.end(), entry, entry + 4);
    // Rows are written last row first, the bottom-up order of a DIB with a positive height.
    for (int y = s.Height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(Stride(s.Width, 4), 0);
        for (int x = 0; x < s.Width; ++x) {
            // A transparent pixel (-1) writes index 0; only the mask makes it transparent.
            int index = s.At(x, y) < 0 ? 0 : s.At(x, y);
            // Even columns fill the high nibble: index 3 at x = 0 and index 5 at x = 1 make row[0]
            // = 0x35.
            row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    if (!withMask)
        return;
    for (int y = s.Height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(Stride(s.Width, 1), 0);
        for (int x = 0; x < s.Width; ++x)
            if (s.At(x, y) < 0)
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
}

} // namespace

TBitmapSource ParseBitmapSource(const std::string& text) {
    std::map<char, int> legend;
    TBitmapSource s;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    bool inPixels = false;
    while (std::getline(in, line)) {
        ++lineNo;
        // Accepts CRLF files by dropping a trailing carriage return.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank and '#' lines are skipped only before "pixels"; afterwards every character is a
        // pixel.
        if (!inPixels) {
            if (line.empty() || line[0] == '#')
                continue;
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word == "pixels") {
                inPixels = true;
                continue;
            }
            std::string ch, value;
            if (word != "legend" || !(words >> ch >> value) || ch.size() != 1)
                Fail(lineNo, "expected \"legend <char> <index>\" or \"pixels\"");
            int index = -1;
            if (value != "transparent") {
                try {
                    index = std::stoi(value);
                } catch (...) {
                    Fail(lineNo, "the palette index is not a number");
                }
                if (index < 0 || index > 15)
                    Fail(lineNo, "the palette index must be 0 to 15");
            }
            // A later legend line for the same character replaces the earlier index.
            legend[ch[0]] = index;
            continue;
        }
        // Blank lines among the rows are skipped and do not end the picture.
        if (line.empty())
            continue;
        // The first row sets the width; it cannot be zero, since empty rows are skipped.
        if (s.Width == 0)
            s.Width = static_cast<int>(line.size());
        if (static_cast<int>(line.size()) != s.Width)
            Fail(lineNo, "every row must be " + std::to_string(s.Width) + " pixels wide");
        for (char c : line) {
            auto it = legend.find(c);
            if (it == legend.end())
                Fail(lineNo, std::string("character '") + c + "' is not in the legend");
            s.Pixels.push_back(it->second);
        }
        ++s.Height;
    }
    // Fails when "pixels" is never reached or no row follows it.
    if (s.Height == 0)
        Fail(lineNo, "no pixel rows");
    return s;
}

std::vector<uint8_t> WriteBmp4(const TBitmapSource& s) {
    std::vector<uint8_t> dib;
    PutDib(dib, s, false);
    std::vector<uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    AppendU32(out, static_cast<uint32_t>(14 + dib.size()));
    AppendU32(out, 0);
    // Pixel data starts after the 14-byte file header, the 40-byte info header and the 64-byte
    // colour table: 118.
    AppendU32(out, 14 + 40 + 16 * 4);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

std::vector<uint8_t> WriteIco4(const TBitmapSource& s) {
    // An icon directory keeps width and height in one byte each.
    if (s.Width > 256 || s.Height > 256)
        throw std::runtime_error("an icon is at most 256 pixels wide and high");
    std::vector<uint8_t> dib;
    PutDib(dib, s, true);
    std::vector<uint8_t> out;
    AppendU16(out, 0);
    AppendU16(out, 1); // icon
    AppendU16(out, 1); // one image
    // 256 % 256 = 0, which is how the directory writes 256.
    out.push_back(static_cast<uint8_t>(s.Width % 256));
    out.push_back(static_cast<uint8_t>(s.Height % 256));
    out.push_back(16);
    out.push_back(0);
    AppendU16(out, 1);
    AppendU16(out, 4);
    AppendU32(out, static_cast<uint32_t>(dib.size()));
    // The image follows the 6-byte icon header and the one 16-byte directory entry: offset 22.
    AppendU32(out, 6 + 16);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}
