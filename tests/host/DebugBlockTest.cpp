/*
 * Tests writing and reading the debug block, both in its resource form and in the form appended to
 * the end of a module file. Content() builds one block from a fixed date, two symbols, the options
 * read from the application's options file, and a line table keyed with the same version and
 * password. The writers turn this into bytes. The readers load the options into a module options
 * object and fill a TDebugData. The test_blocks helpers build the older option layouts. Corrupt,
 * cut or overlong input must fail with a reason; only bad line data may instead load the rest with
 * a warning.
 */
#include "report/content/DebugBlock.h"
#include "tools/DebugBlockWriter.h"
#include "tools/LineTableWriter.h"
#include "tests/host/OptionsBlocks.h"
#include "report/config/OptionsFile.h"
#include "report/delivery/Compression.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Serializes the loaded options so that tests can compare them byte for byte with the block that
// was stored.
std::vector<uint8_t> Saved(const TVantorModuleOptions& o) {
    TMemoryStream s;
    o.SaveToStream(s);
    return s.Bytes();
}

// Reads the options file from the source tree and converts its text into the binary options block
// with OptionsBlockFromFile.
std::vector<uint8_t> LumaroOptions() {
    std::ifstream in(LUMARO_SOURCE_DIR "/app/Lumaro.options");
    std::stringstream text;
    text << in.rdbuf();
    std::string block = OptionsBlockFromFile(text.str());
    return std::vector<uint8_t>(block.begin(), block.end());
}

// Builds a line table with one unit and one procedure. Its names context takes the block's version
// and a key made from the password, so the table matches the block it is stored in.
std::vector<uint8_t> SomeLineTable(uint16_t version, const std::string& password) {
    TNameContext names;
    names.Version = version;
    names.Key = TCipherKey(password);
    TLineTableWriter w(names);
    w.BeginUnit("Unit1", 1, 0, 0x40);
    w.OpenProcedure(1, 4, "TForm1.Create");
    w.Record(2, 8);
    return w.Finish();
}

TDebugBlockContent Content(uint16_t version, const std::string& password = "") {
    TDebugBlockContent c;
    c.Version = version;
    // The date is stored as a double and is expected back exactly.
    c.CompilationDate = 46372.5; // 2026-12-16 12:00 UTC
    // Two symbols, ids 0 and 1, with the offsets that FindSymbol later adds to a base.
    c.Symbols = {{0, 0x1234}, {1, 0x5678}};
    c.Options = LumaroOptions();
    c.Password = password;
    c.LineTable = SomeLineTable(version, password);
    return c;
}

} // namespace

TEST(DebugBlock, ResourceOfTheNewestVersionReadsBackWhole) {
    TDebugBlockContent content = Content(505, "pw");
    std::vector<uint8_t> resource = WriteDebugResource(content);
    ASSERT_TRUE(IsDebugResource(resource.data(), resource.size()));
    TVantorModuleOptions options("", false);
    TDebugData data;
    std::string error;
    // Passing true loads the line table as well as the module facts.
    ASSERT_TRUE(ReadDebugResource(resource.data(), resource.size(), options, true, data, error))
        << error;
    EXPECT_EQ(data.Version, 505);
    EXPECT_EQ(data.CompilationDate, 46372.5);
    ASSERT_EQ(data.Symbols.size(), 2u);
    EXPECT_EQ(data.Symbols[1].Id, 1);
    EXPECT_EQ(data.Symbols[1].Offset, 0x5678u);
    EXPECT_EQ(Saved(options), content.Options) << "the options load to exactly the stored block";
    EXPECT_EQ(content.Options.size(), 2004u);
    ASSERT_TRUE(data.HasLineTable);
    EXPECT_EQ(data.LineTable, content.LineTable);
    // When a password is stored, only that password matches; the empty one does not.
    EXPECT_TRUE(PasswordMatches(data, "pw"));
    EXPECT_FALSE(PasswordMatches(data, "wrong"));
    EXPECT_FALSE(PasswordMatches(data, ""));

    TDebugData factsOnly;
    ASSERT_TRUE(
        ReadDebugResource(resource.data(), resource.size(), options, false, factsOnly, error));
    EXPECT_FALSE(factsOnly.HasLineTable) << "module facts only: no line data";

    uint32_t address = 0;
    // FindSymbol searches the raw resource by id. For id 1 the address is the base plus 0x1000
    // plus the stored offset: 0x00400000 + 0x1000 + 0x5678.
    EXPECT_TRUE(FindSymbol(resource.data(), resource.size(), 1, 0x00400000, address));
    EXPECT_EQ(address, 0x00400000u + 0x1000 + 0x5678);
    // Id 7 is not in the table, so the search fails.
    EXPECT_FALSE(FindSymbol(resource.data(), resource.size(), 7, 0x00400000, address));
}

TEST(DebugBlock, OlderVersionsReadWithTheirOwnLayouts) {
    // Each version gets an options block in its own old layout, plus the texts that layout skips.
    // Reading must therefore follow the layout that the stored version names.
    for (uint16_t version : {449, 450, 499}) {
        test_blocks::TOldBlockValues values;
        values.mailServer = "smtp.old";
        test_blocks::TBlock options = test_blocks::OldBlock(version, values);
        test_blocks::AppendTexts(options, test_blocks::SkippedTexts(version));
        TDebugBlockContent content = Content(version);
        content.Options.assign(options.bytes.begin(), options.bytes.end());
        std::vector<uint8_t> resource = WriteDebugResource(content);
        TVantorModuleOptions loaded("", false);
        TDebugData data;
        std::string error;
        ASSERT_TRUE(ReadDebugResource(resource.data(), resource.size(), loaded, true, data, error))
            << version << ": " << error;
        EXPECT_EQ(data.Version, version);
        EXPECT_EQ(loaded.MailServer(), "smtp.old") << version;
        EXPECT_EQ(loaded.MailBody(), "old body") << version;
        EXPECT_EQ(data.LineTable, content.LineTable) << version;
        // The older layouts carry no password check.
        EXPECT_FALSE(data.HasPasswordCheck);
    }
}

TEST(DebugBlock, FileTailFormReadsFromTheEndOfTheFile) {
    TDebugBlockContent content = Content(505);
    // The tail is appended after 3000 bytes of 0x90, so the reader has to locate the block from
    // the end of the file.
    std::vector<uint8_t> file(3000, 0x90); // the module's image
    std::vector<uint8_t> tail = WriteDebugTail(content);
    file.insert(file.end(), tail.begin(), tail.end());
    ASSERT_TRUE(HasDebugTail(file.data(), file.size()));
    // The start of the file is not a resource, so only the tail reader applies.
    EXPECT_FALSE(IsDebugResource(file.data(), file.size()));
    TVantorModuleOptions options("", false);
    TDebugData data;
    std::string error;
    ASSERT_TRUE(ReadDebugTail(file.data(), file.size(), options, true, data, error)) << error;
    EXPECT_EQ(data.Version, 505);
    EXPECT_EQ(Saved(options), content.Options);
    EXPECT_EQ(data.LineTable, content.LineTable);
    // The tail form stores no symbols, and any password matches it.
    EXPECT_TRUE(data.Symbols.empty());
    EXPECT_TRUE(PasswordMatches(data, "anything")) << "the tail form has no password";
}

TEST(DebugBlock, CorruptBlocksFailWithAReasonAndNeverReadPastTheData) {
    std::vector<uint8_t> resource = WriteDebugResource(Content(505));
    std::vector<uint8_t> file(100, 0);
    std::vector<uint8_t> tail = WriteDebugTail(Content(505));
    file.insert(file.end(), tail.begin(), tail.end());
    // Every prefix of the resource, from empty to one byte short, must either read or fail with a
    // non-empty error. Either way it must leave the options' update depth at 0.
    for (size_t length = 0; length < resource.size(); ++length) {
        TVantorModuleOptions o("", false);
        TDebugData data;
        std::string error;
        if (!ReadDebugResource(resource.data(), length, o, true, data, error)) {
            EXPECT_FALSE(error.empty());
        }
        EXPECT_EQ(o.UpdateDepth(), 0);
    }
    struct Case {
        size_t at;
        uint32_t value;
        const char* error;
    };
    // Offset 14 holds the symbol table's length, and 14 + 4 + 18 holds the options' length. Each
    // is overwritten, little-endian, with 0x7FFFFFF0, which runs far past the data.
    const Case cases[] = {
        {14, 0x7FFFFFF0, "the symbol table is longer than the data"},
        {14 + 4 + 18, 0x7FFFFFF0, "the options are longer than the data"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = resource;
        for (int k = 0; k < 4; ++k)
            bad[c.at + static_cast<size_t>(k)] = static_cast<uint8_t>(c.value >> (8 * k));
        TVantorModuleOptions o("", false);
        TDebugData data;
        std::string error;
        EXPECT_FALSE(ReadDebugResource(bad.data(), bad.size(), o, true, data, error));
        EXPECT_EQ(error, c.error);
    }
    // Options that do not decompress fail the whole load.
    std::vector<uint8_t> badOptions = resource;
    // Flipping the first two bytes of the compressed options breaks their zlib header.
    badOptions[14 + 4 + 18 + 4] ^= 0xFF;
    badOptions[14 + 4 + 18 + 5] ^= 0xFF;
    TVantorModuleOptions o("", false);
    TDebugData data;
    std::string error;
    EXPECT_FALSE(ReadDebugResource(badOptions.data(), badOptions.size(), o, true, data, error));
    // A tail whose length points before the file's start.
    std::vector<uint8_t> badTail = file;
    // The tail ends with a 32-bit length followed by the 32-bit magic. So size - 8 is the low byte
    // of the length and size - 5 is its high byte; setting them to 0xFF and 0x7F makes the length
    // exceed the file.
    badTail[badTail.size() - 8] = 0xFF;
    badTail[badTail.size() - 5] = 0x7F;
    EXPECT_FALSE(ReadDebugTail(badTail.data(), badTail.size(), o, true, data, error));
    EXPECT_EQ(error, "the block is longer than the file");
}

namespace {

// Reads a little-endian 32-bit value at the given offset; it does no bounds check, so the caller
// must ensure four bytes exist there.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// Where a version-500 resource of Content() keeps its parts: 14 bytes of header,
// the symbol table (4 + 18), the options (4 + L2), the password check (4), then the
// line data to the end.
constexpr size_t kOptionsLengthAt = 14 + 4 + 18;

// The line data follow the options' length field, the options' bytes and the 4-byte password
// check. For L options bytes they start at 36 + 4 + L + 4.
size_t LineDataStart(const std::vector<uint8_t>& resource) {
    return kOptionsLengthAt + 4 + U32At(resource, kOptionsLengthAt) + 4;
}

} // namespace

TEST(DebugBlock, LineDataThatFailKeepTheOptionsAndSayWhyTheLinesAreMissing) {
    TDebugBlockContent content = Content(505);
    const std::vector<uint8_t> resource = WriteDebugResource(content);
    const size_t lines = LineDataStart(resource);
    // There must be more than 8 bytes of line data, so that the middle and last-byte flips and the
    // 3-byte cut land inside them.
    ASSERT_LT(lines + 8, resource.size());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* warning;
    };
    auto flipped = [&](size_t at) {
        std::vector<uint8_t> b = resource;
        b[at] ^= 0x04;
        return b;
    };
    // Damage confined to the line data keeps the read successful: a flipped middle byte, a flipped
    // last checksum byte, or the last 3 bytes cut off. The warning gives zlib's message after a
    // fixed prefix.
    const Case cases[] = {
        {"a flipped byte", flipped(lines + (resource.size() - lines) / 2),
         "the line data do not decompress: data error"},
        {"a wrong checksum", flipped(resource.size() - 1),
         "the line data do not decompress: data error"},
        {"a cut stream", std::vector<uint8_t>(resource.begin(), resource.end() - 3),
         "the line data do not decompress: buffer error"},
    };
    for (const Case& c : cases) {
        TVantorModuleOptions options("", false);
        TDebugData data;
        std::string error;
        ASSERT_TRUE(ReadDebugResource(c.bytes.data(), c.bytes.size(), options, true, data, error))
            << c.what << ": " << error;
        EXPECT_EQ(data.Version, 505);
        EXPECT_EQ(data.CompilationDate, 46372.5);
        EXPECT_EQ(data.Symbols.size(), 2u);
        EXPECT_EQ(Saved(options), content.Options) << c.what;
        EXPECT_TRUE(data.HasPasswordCheck);
        EXPECT_FALSE(data.HasLineTable) << c.what;
        EXPECT_TRUE(data.LineTable.empty());
        EXPECT_EQ(data.LineTableWarning, c.warning);
    }
    // An undamaged resource loads the line table and leaves the warning empty.
    TVantorModuleOptions options("", false);
    TDebugData whole;
    std::string error;
    ASSERT_TRUE(ReadDebugResource(resource.data(), resource.size(), options, true, whole, error));
    EXPECT_TRUE(whole.HasLineTable);
    EXPECT_EQ(whole.LineTableWarning, "");
}

TEST(DebugBlock, OptionsThatDoNotDecompressFailTheReadWithZlibsMessage) {
    const std::vector<uint8_t> resource = WriteDebugResource(Content(505));
    // optionBytes is the stored length of the compressed options, so options + optionBytes - 1 is
    // their last byte, which lies in the Adler-32 checksum.
    const uint32_t optionBytes = U32At(resource, kOptionsLengthAt);
    const size_t options = kOptionsLengthAt + 4;
    std::vector<uint8_t> badChecksum = resource;
    badChecksum[options + optionBytes - 1] ^= 0x01;
    std::vector<uint8_t> badBlock = resource;
    badBlock[options + optionBytes / 2] ^= 0x04;
    // The length says the stream ends 3 bytes early.
    std::vector<uint8_t> cut = resource;
    // Lowering the stored length by 3 makes the reader pass zlib a stream that stops before its
    // end, so zlib reports buffer error.
    for (size_t k = 0; k < 4; ++k)
        cut[kOptionsLengthAt + k] = static_cast<uint8_t>((optionBytes - 3) >> (8 * k));
    struct Case {
        const char* what;
        // The cases hold references to the vectors above, which outlive the loop.
        const std::vector<uint8_t>& bytes;
        const char* error;
    };
    const Case cases[] = {
        {"a wrong checksum", badChecksum, "the options do not decompress: data error"},
        {"a flipped byte", badBlock, "the options do not decompress: data error"},
        {"a cut stream", cut, "the options do not decompress: buffer error"},
    };
    for (const Case& c : cases) {
        TVantorModuleOptions o("", false);
        TDebugData data;
        std::string error;
        EXPECT_FALSE(ReadDebugResource(c.bytes.data(), c.bytes.size(), o, true, data, error))
            << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        // A failed options load must still close every update bracket it opened.
        EXPECT_EQ(o.UpdateDepth(), 0);
    }
}

TEST(DebugBlock, ALineTableLongerThanTheDataIsLeftOutInTheOlderFormsAndTheTail) {
    // Options, then a line-table length that runs far past the data, then 3 bytes.
    auto body = [](uint16_t version) {
        // body builds the old-layout options and the skipped texts, then a line-table length of
        // 0x7FFFFFF0 followed by only 3 bytes.
        test_blocks::TOldBlockValues values;
        values.mailServer = "smtp.old";
        test_blocks::TBlock options = test_blocks::OldBlock(version, values);
        test_blocks::AppendTexts(options, test_blocks::SkippedTexts(version));
        std::vector<uint8_t> b(options.bytes.begin(), options.bytes.end());
        AppendU32(b, 0x7FFFFFF0);
        b.insert(b.end(), {1, 2, 3});
        return b;
    };
    auto head = [](uint16_t version) {
        // head is the version as two little-endian bytes, followed by the date's 8 raw bytes in
        // host order.
        std::vector<uint8_t> h = {static_cast<uint8_t>(version),
                                  static_cast<uint8_t>(version >> 8)};
        const double date = 46372.5;
        const auto* d = reinterpret_cast<const uint8_t*>(&date);
        h.insert(h.end(), d, d + 8);
        return h;
    };
    struct Case {
        uint16_t version;
        bool tail;
    };
    const Case cases[] = {{449, false}, {450, false}, {499, false}, {499, true}, {505, true}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        std::vector<uint8_t> content = body(c.version);
        std::vector<uint8_t> h = head(c.version);
        // The tail form is image bytes, then head and body, then the length of head plus body,
        // then the magic. The resource form is the magic, then head and body, with the body
        // compressed from version 450 on and left plain in 449.
        if (c.tail) {
            bytes.assign(500, 0x90); // the module's image
            bytes.insert(bytes.end(), h.begin(), h.end());
            bytes.insert(bytes.end(), content.begin(), content.end());
            AppendU32(bytes, static_cast<uint32_t>(h.size() + content.size()));
            AppendU32(bytes, kDebugDataMagic);
        } else {
            AppendU32(bytes, kDebugDataMagic);
            bytes.insert(bytes.end(), h.begin(), h.end());
            if (c.version >= 450)
                content = ZCompress(content.data(), content.size());
            bytes.insert(bytes.end(), content.begin(), content.end());
        }
        TVantorModuleOptions options("", false);
        TDebugData data;
        std::string error;
        const bool read =
            c.tail ? ReadDebugTail(bytes.data(), bytes.size(), options, true, data, error)
                   : ReadDebugResource(bytes.data(), bytes.size(), options, true, data, error);
        ASSERT_TRUE(read) << c.version << (c.tail ? " tail: " : ": ") << error;
        EXPECT_EQ(data.Version, c.version);
        EXPECT_EQ(data.CompilationDate, 46372.5);
        EXPECT_EQ(options.MailServer(), "smtp.old") << c.version;
        EXPECT_EQ(options.MailBody(), "old body") << c.version;
        EXPECT_FALSE(data.HasLineTable) << c.version;
        // The overlong table is left out with a warning, while the options and the module facts
        // still load.
        EXPECT_EQ(data.LineTableWarning, "the line table is longer than the data") << c.version;
    }
}

TEST(DebugBlock, OptionsThatDoNotLoadLeaveTheModulesOptionsAsTheyWere) {
    // Version 449 stores the options plainly: cut inside them, they fail part of
    // the way, after the first fields would have been read.
    std::vector<uint8_t> resource = WriteDebugResource(Content(449));
    // Cutting the resource at 14 + 300 bytes ends the plain version-449 options partway through.
    resource.resize(14 + 300);
    TVantorModuleOptions o("", false);
    // LogFlags is set beforehand so the test can see that the failed load left the options
    // unchanged.
    o.SetLogFlags(0xA5);
    TDebugData data;
    std::string error;
    EXPECT_FALSE(ReadDebugResource(resource.data(), resource.size(), o, true, data, error));
    EXPECT_NE(error.find("the options do not load"), std::string::npos) << error;
    EXPECT_EQ(o.LogFlags(), 0xA5);
}
