// The XML builder: escaping and rendering, and documents that a parser nobody
// here wrote accepts whatever bytes a report holds.
#include "report/content/XmlBuilder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Markup characters, line breaks, tab and DEL become decimal references of at least three digits.
// Controls XML cannot hold become &#65533;. Without a decoder, bytes above 127 are taken as
// Latin-1 code points.
TEST(XmlBuilder, EscapesMarkupControlsAndBytesOfTheCodePage) {
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Escaped;
    } cases[] = {
        {"plain text stays", "Not a number", "Not a number"},
        {"a line break", "a\r\nb", "a&#013;&#010;b"},
        {"markup characters", "\"&'<>", "&#034;&#038;&#039;&#060;&#062;"},
        {"a tab and DEL", "\t\x7F", "&#009;&#127;"},
        {"controls XML cannot hold", std::string("\x01\x1B", 2) + std::string(1, '\0'),
         "&#65533;&#65533;&#65533;"},
        {"Latin-1 bytes", "\xE9\xFF", "&#233;&#255;"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(XmlEscape(c.Text), c.Escaped) << c.Name;
    // Through a code page: the euro sign of Windows-1252 is U+20AC.
    EXPECT_EQ(XmlEscape("\x80",
                        [](const uint8_t* bytes, size_t, size_t& used) -> uint32_t {
                            // The decoder reports the bytes it consumed through used and returns
                            // the code point; this one maps only 0x80 and passes other bytes
                            // through.
                            used = 1;
                            return bytes[0] == 0x80 ? 0x20AC : bytes[0];
                        }),
              "&#8364;");
    // A code page of two-byte characters: one reference for both bytes; a
    // decoder that claims more than there is takes what is left.
    auto twoBytes = [](const uint8_t* bytes, size_t available, size_t& used) -> uint32_t {
        // A 0x82 lead claims two bytes; any other lead claims five, more than remain, to show the
        // escaper clamps to what is left. With fewer than two bytes available, the decoder returns
        // U+FFFD.
        used = bytes[0] == 0x82 ? 2 : 5;
        return available >= 2 ? 0x3042u : 0xFFFDu;
    };
    EXPECT_EQ(XmlEscape("a\x82\xA0"
                        "b",
                        twoBytes),
              "a&#12354;b");
    // The lone 0x81 claims five bytes with one left, gives U+FFFD, and escaping ends there without
    // reading past the string.
    EXPECT_EQ(XmlEscape("a\x81", twoBytes), "a&#65533;");
}

TEST(XmlBuilder, RendersNestedElementsWithTwoSpacesALevel) {
    TXMLItem log("Log");
    log.AddAttribute("Version", "5.0.5");
    TXMLItem* general = log.AddChild("General");
    TXMLItem* group = general->AddChild("Group");
    group->AddAttribute("ID", "1");
    group->AddAttribute("ID", "2"); // kept twice, in order
    TXMLItem* line = group->AddChild("Line");
    line->AddAttribute("Value", "say \"hi\"");
    log.AddChild("Modules");
    EXPECT_EQ(line->Parent(), group);
    // Attributes print in the order added, duplicates included. An element without children closes
    // itself, each level indents two spaces, and every line ends in CRLF.
    EXPECT_EQ(log.ToXML(), "<Log Version=\"5.0.5\">\r\n"
                           "  <General>\r\n"
                           "    <Group ID=\"1\" ID=\"2\">\r\n"
                           "      <Line Value=\"say &#034;hi&#034;\"/>\r\n"
                           "    </Group>\r\n"
                           "  </General>\r\n"
                           "  <Modules/>\r\n"
                           "</Log>\r\n");
}

// Attribute values cover all 256 byte values and texts shaped like CDATA ends, comments and
// entities. The document is written to a file and the external xmllint judges it; any nonzero exit
// status from system fails the test.
TEST(XmlBuilder, AnyReportBytesGiveAWellFormedDocument) {
    TXMLItem doc("Doc");
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    const std::string values[] = {every, "]]>", "<!-- -->", "&amp;", "a\nb\rc", ""};
    for (const std::string& value : values)
        doc.AddChild("Line")->AddAttribute("Value", value);
    const std::string file = ::testing::TempDir() + "xml-builder-test.xml";
    {
        // Binary mode keeps the CRLF line ends and the bytes exactly as ToXML wrote them.
        std::ofstream out(file, std::ios::binary);
        out << doc.ToXML();
    }
    const std::string command = "xmllint --noout \"" + file + "\"";
    EXPECT_EQ(std::system(command.c_str()), 0) << "xmllint refused " << file;
    std::remove(file.c_str());
}

} // namespace
