/*
 * Unit tests for the string list, the byte reader and the memory streams among the framework
 * classes. Each test drives one object through a sequence of calls and checks its state after each
 * step. For the list it checks change notices and how update brackets collect them, and how text
 * splits into lines and joins back. For the reader it checks little-endian and LEB128 decoding and
 * that reads stay inside the bounds. For the streams it checks growth, short reads and the
 * read-only view over caller-owned bytes.
 */
#include "framework/Classes.h"
#include "framework/SysUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(StringList, ChangeIsAnnouncedOncePerOperationOrBracket) {
    TStringList list;
    int changes = 0;
    // The handler checks that the list passes itself as sender and counts calls. Add, Insert and
    // Put each announce one change, so the count reaches 3.
    list.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &list);
        ++changes;
    };
    list.Add("a");
    list.Insert(0, "b");
    list.Put(1, "c");
    EXPECT_EQ(changes, 3);
    // Inside the bracket the list goes from [b,c] to [b,c,d], then to [c,d], then to empty. The
    // nested inner EndUpdate still leaves the outer bracket open, so nothing is announced yet.
    list.BeginUpdate();
    list.Add("d");
    list.Delete(0);
    list.BeginUpdate();
    list.Clear();
    list.EndUpdate();
    EXPECT_EQ(changes, 3);
    // Only the outermost EndUpdate announces, and it does so once for all three changes made
    // inside.
    list.EndUpdate();
    EXPECT_EQ(changes, 4);
    list.BeginUpdate();
    list.EndUpdate();
    EXPECT_EQ(changes, 4) << "an empty bracket announces nothing";
    // After Clear the list is empty, so index 0 is out of range and Delete throws EConvertError.
    EXPECT_THROW(list.Delete(0), EConvertError);
}

TEST(StringList, TextSplitsEveryLineBreakKind) {
    TStringList list;
    // A lone CR, a lone LF and a CRLF each end a line. The final CRLF ends the fourth line without
    // adding an empty fifth one. Text() joins the lines back with a CRLF after every line, the
    // last one included.
    list.SetText("one\r\ntwo\nthree\rfour\r\n");
    ASSERT_EQ(list.Count(), 4);
    EXPECT_EQ(list[3], "four");
    EXPECT_EQ(list.Text(), "one\r\ntwo\r\nthree\r\nfour\r\n");
    // Leading breaks give empty lines: two empty strings and then x. Text after the last break
    // still counts as a line, so there are three lines in all.
    list.SetText("\r\n\r\nx");
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list[0], "");
}

TEST(ByteReader, ReadsLittleEndianAndStopsCleanlyAtTheEnd) {
    // Seven bytes allow a 4-byte read and a 2-byte read, then leave one byte over to test a read
    // that asks for more than remains.
    const uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
    TByteReader r(data, sizeof data);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    ASSERT_TRUE(r.ReadU32(u32));
    // The first byte, 0x01, is the least significant, which gives 0x04030201.
    EXPECT_EQ(u32, 0x04030201u);
    ASSERT_TRUE(r.ReadU16(u16));
    EXPECT_EQ(u16, 0x0605);
    EXPECT_FALSE(r.ReadU16(u16)) << "one byte left";
    // The failed 2-byte read leaves the position at 6, so the last byte can still be read with
    // ReadU8.
    EXPECT_EQ(r.Position(), 6u) << "a failed read does not move";
    ASSERT_TRUE(r.ReadU8(u8));
    EXPECT_TRUE(r.AtEnd());
    EXPECT_FALSE(r.ReadU8(u8));
    EXPECT_FALSE(r.Skip(1));
    // Seeking to the length itself (7) is allowed; seeking one past it (8) is not.
    EXPECT_FALSE(r.Seek(8));
    EXPECT_TRUE(r.Seek(7));
    // At position 7, adding SIZE_MAX to the position would wrap around. The reader must refuse
    // this length instead of returning a pointer into the data.
    EXPECT_EQ(r.View(SIZE_MAX), nullptr) << "a huge length is no overflow";
}

TEST(ByteReader, Leb128AsDwarfWritesIt) {
    // A failed read must leave the output at its initial 0, because each case expects 0 wherever
    // its Ok flag is false.
    struct TCase {
        std::vector<uint8_t> Bytes;
        bool UnsignedOk;
        uint64_t Unsigned;
        bool SignedOk;
        int64_t Signed;
    };
    // Each byte carries 7 value bits, lowest group first, and bit 7 is set while more bytes
    // follow. In the signed reading, bit 6 of the last byte is the sign. So 0x7F is 127 unsigned
    // but -1 signed, while 0x80 0x01 gives 0 + (1 << 7) = 128 both ways. Nine bytes hold 63 bits,
    // so a tenth byte may add only bit 63. A value of 0x03 there, or any eleventh byte, is too
    // wide, and an unfinished or empty sequence fails.
    const TCase cases[] = {
        {{0x02}, true, 2, true, 2},
        {{0x7F}, true, 127, true, -1},
        {{0x80, 0x01}, true, 128, true, 128},
        {{0xE5, 0x8E, 0x26}, true, 624485, true, 624485},
        {{0xC0, 0xBB, 0x78}, true, 1973696, true, -123456},
        {{0x80, 0x80, 0x00}, true, 0, true, 0}, // padded, as assemblers align with it
        {{0xFF, 0x7F}, true, 16383, true, -1},
        // The tenth byte holds bit 63 only: 2^64 - 1 has no signed reading,
        // INT64_MIN no unsigned one.
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, UINT64_MAX, false, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, false, 0, true, INT64_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}, false, 0, false, 0},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, false, 0},
        {{0x80}, false, 0, false, 0}, // runs past the end
        {{}, false, 0, false, 0},
    };
    for (const TCase& c : cases) {
        // The bytes are copied into a string only so that a failing assertion can print them.
        const std::string bytes(c.Bytes.begin(), c.Bytes.end());
        TByteReader u(c.Bytes.data(), c.Bytes.size());
        uint64_t unsignedValue = 0;
        ASSERT_EQ(u.ReadULEB128(unsignedValue), c.UnsignedOk) << testing::PrintToString(bytes);
        EXPECT_EQ(unsignedValue, c.Unsigned);
        // A successful read consumes every byte of the case, since no case has trailing bytes.
        EXPECT_EQ(u.Position(), c.UnsignedOk ? c.Bytes.size() : 0u)
            << "a failed read does not move";
        TByteReader s(c.Bytes.data(), c.Bytes.size());
        int64_t signedValue = 0;
        ASSERT_EQ(s.ReadSLEB128(signedValue), c.SignedOk) << testing::PrintToString(bytes);
        EXPECT_EQ(signedValue, c.Signed);
        EXPECT_EQ(s.Position(), c.SignedOk ? c.Bytes.size() : 0u);
    }
    // ReadU64 uses the same little-endian order as the narrower reads.
    uint64_t u64;
    const uint8_t u64Bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    TByteReader r(u64Bytes, sizeof u64Bytes);
    ASSERT_TRUE(r.ReadU64(u64));
    EXPECT_EQ(u64, 0x0807060504030201u);
}

TEST(Streams, MemoryStreamGrowsAndReadBufferFailsShort) {
    TMemoryStream s;
    // WriteBuffer grows the empty stream to 6 bytes. Seeking -2 from End lands at 4, so a 4-byte
    // Read returns only the 2 bytes left instead of failing.
    s.WriteBuffer("abcdef", 6);
    EXPECT_EQ(s.Size(), 6);
    s.Seek(-2, TSeekOrigin::End);
    char buf[4] = {};
    EXPECT_EQ(s.Read(buf, 4), 2u);
    EXPECT_EQ(std::string(buf, 2), "ef");
    s.Seek(0, TSeekOrigin::Beginning);
    // Unlike Read, ReadBuffer throws EReadError when fewer bytes remain than were asked for. The
    // first call takes bytes 0 to 3; the second finds only 2 left.
    s.ReadBuffer(buf, 4);
    EXPECT_THROW(s.ReadBuffer(buf, 4), EReadError);

    const char fixed[] = "xyz";
    // A stream over fixed caller-owned bytes refuses writes and returns a count of 0. It accepts a
    // seek past its end and then reads nothing there.
    TCustomMemoryStream view(fixed, 3);
    EXPECT_EQ(view.Write("q", 1), 0u) << "read-only";
    EXPECT_EQ(view.Seek(10, TSeekOrigin::Beginning), 10);
    EXPECT_EQ(view.Read(buf, 1), 0u);
}
