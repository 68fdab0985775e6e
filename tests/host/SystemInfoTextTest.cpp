/*
 * Tests the text helpers of the system information section: uptime, memory and disk sizes, padded
 * IPv4 addresses, drive roots, network columns, processor names and the display mode. Each
 * function is checked as a pure mapping from inputs to the expected text.
 */
#include "report/content/SystemInfoText.h"

#include <gtest/gtest.h>

namespace {

// Tick counts are in milliseconds.
constexpr uint64_t kSecond = 1000;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kDay = 24 * kHour;

} // namespace

// The cases expect leftover milliseconds to be dropped, days and hours to be left out while zero,
// and minutes and seconds always shown. Plurals apply only above one, so zero stays singular.
// 0xFFFFFFFF ms is 4294967 s: 49 days (4233600 s) leave 61367 s, which is 17 hours with 167 s
// over, that is 2 minutes 47 seconds.
TEST(SystemInfoText, UpTime) {
    struct {
        uint64_t milliseconds;
        const char* text;
    } const cases[] = {
        {0, "0 minute, 0 second"},
        {999, "0 minute, 0 second"},
        {59 * kMinute + 59 * kSecond + 999, "59 minutes, 59 seconds"},
        {kMinute + kSecond, "1 minute, 1 second"},
        {kHour, "1 hour, 0 minute, 0 second"},
        {kDay + kHour, "1 day, 1 hour, 0 minute, 0 second"},
        {kDay + 5 * kMinute, "1 day, 5 minutes, 0 second"},
        {2 * kDay + 23 * kHour + 2 * kMinute + 2 * kSecond,
         "2 days, 23 hours, 2 minutes, 2 seconds"},
        // The whole range of the 32-bit tick count, and past it.
        {0xFFFFFFFFull, "49 days, 17 hours, 2 minutes, 47 seconds"},
        {400 * kDay, "400 days, 0 minute, 0 second"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpTimeText(c.milliseconds), c.text) << c.milliseconds;
    // Every whole minute of a day and a half keeps its minute.
    for (uint64_t m = 0; m < 36 * 60; ++m) {
        const std::string text = UpTimeText(m * kMinute);
        const std::string end =
            std::to_string(m % 60) + (m % 60 > 1 ? " minutes" : " minute") + ", 0 second";
        ASSERT_TRUE(text == end || text.ends_with(", " + end)) << text;
    }
}

// Memory rounds half a megabyte up: mb / 2 gives 1 Mb. ~0ull is just under 2^64, which is 2^44 Mb,
// so it rounds to 17592186044416 with no overflow.
TEST(SystemInfoText, MemoryAndDiskSizes) {
    const uint64_t mb = 1048576;
    const uint64_t gb = 1073741824;
    struct {
        uint64_t bytes;
        const char* text;
    } const memory[] = {
        {0, "0 Mb"},
        {mb / 2 - 1, "0 Mb"},
        {mb / 2, "1 Mb"},
        {2048 * mb + mb / 2 - 1, "2048 Mb"},
        {2048 * mb + mb / 2, "2049 Mb"},
        {~0ull, "17592186044416 Mb"},
    };
    for (const auto& c : memory)
        EXPECT_EQ(MegabytesText(c.bytes), c.text) << c.bytes;

    // Disk sizes show up to two decimals, with trailing zeros dropped. 1.999 Gb rounds to "2" and
    // 1.25 stays. gb / 200 is 5368709 bytes after integer division, just under 0.005 Gb, so it
    // gives 0. One more byte crosses the half and gives 0.01. ~0ull is just under 2^34 Gb.
    struct {
        uint64_t bytes;
        const char* text;
    } const disk[] = {
        {0, "0 Gb"},
        {gb, "1 Gb"},
        {gb + gb / 2, "1.5 Gb"},
        {gb + gb / 4, "1.25 Gb"},
        {gb + gb / 20, "1.05 Gb"},
        {gb * 1999 / 1000, "2 Gb"},
        {gb * 1994 / 1000, "1.99 Gb"},
        {gb / 8, "0.13 Gb"}, // exactly half a hundredth: up
        {gb / 200, "0 Gb"},
        {gb / 200 + 1, "0.01 Gb"},
        {gb * 10 - 1, "10 Gb"},
        {gb * 500 + gb * 7 / 100 + 1, "500.07 Gb"},
        {~0ull, "17179869184 Gb"},
    };
    for (const auto& c : disk)
        EXPECT_EQ(GigabytesText(c.bytes), c.text) << c.bytes;
}

// Each of four dot-separated groups of one to three digits is padded to three, and leading zeros
// already there are kept ("020"). Any other shape, including spaces, letters, empty groups or
// IPv6, gives all zeros.
TEST(SystemInfoText, AddressPadding) {
    struct {
        const char* address;
        const char* padded;
    } const cases[] = {
        {"192.168.1.5", "192.168.001.005"},
        {"0.0.0.0", "000.000.000.000"},
        {"255.255.255.0", "255.255.255.000"},
        {"10.020.3.40", "010.020.003.040"},
        {"", "000.000.000.000"},
        // Malformed: never a column of another shape, never a read past the text.
        {"1.2.3", "000.000.000.000"},
        {"1.2.3.4.5", "000.000.000.000"},
        {"1.2.3.4.", "000.000.000.000"},
        {".1.2.3", "000.000.000.000"},
        {"1..2.3", "000.000.000.000"},
        {"1234.1.1.1", "000.000.000.000"},
        {"1.2.3.a", "000.000.000.000"},
        {" 1.2.3.4", "000.000.000.000"},
        {"fe80::1", "000.000.000.000"},
        {"...", "000.000.000.000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PaddedAddress(c.address), c.padded) << '"' << c.address << '"';
}

// A drive letter and colon give that letter, colon and backslash, with the case kept. A UNC path
// gives \\server\share\, and needs both a server and a share. A digit before the colon, a relative
// path, or an empty string give "".
TEST(SystemInfoText, DriveRootOfAFile) {
    struct {
        const char* file;
        const char* root;
    } const cases[] = {
        {"C:\\Program Files\\Lumaro\\Lumaro.exe", "C:\\"},
        {"d:x.exe", "d:\\"},
        {"\\\\server\\share\\dir\\x.exe", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share\\"},
        {"\\\\server", ""},
        {"\\\\server\\", ""},
        {"\\\\\\share\\x", ""},
        {"\\\\server\\\\x", ""},
        {"Lumaro.exe", ""},
        {"\\dir\\x.exe", ""},
        {"1:\\x.exe", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveRoot(c.file), c.root) << c.file;
}

// Each adapter fills a 15-character field per column, and fields are joined by " - ". An empty
// gateway or a missing second DNS server shows as zeros, which keeps the columns aligned.
TEST(SystemInfoText, NetworkOfTwoAdapters) {
    TNetworkInfo info = NetworkText({
        {true, "192.168.1.5", "255.255.255.0", "192.168.1.1", {"192.168.1.1", "8.8.8.8"}},
        {false, "10.0.0.7", "255.0.0.0", "", {"10.0.0.1"}},
    });
    EXPECT_EQ(info.DhcpStates, "ON              - OFF            ");
    EXPECT_EQ(info.IPAddresses, "192.168.001.005 - 010.000.000.007");
    EXPECT_EQ(info.SubnetMasks, "255.255.255.000 - 255.000.000.000");
    EXPECT_EQ(info.Gateways, "192.168.001.001 - 000.000.000.000");
    EXPECT_EQ(info.FirstDnsServers, "192.168.001.001 - 010.000.000.001");
    EXPECT_EQ(info.SecondDnsServers, "008.008.008.008 - 000.000.000.000");
}

TEST(SystemInfoText, NetworkOfOneAdapterAndOfNone) {
    TNetworkInfo one = NetworkText({{false, "127.0.0.1", "255.0.0.0", "0.0.0.0", {"127.0.0.53"}}});
    EXPECT_EQ(one.DhcpStates, "OFF            ");
    EXPECT_EQ(one.IPAddresses, "127.000.000.001");
    EXPECT_EQ(one.SubnetMasks, "255.000.000.000");
    EXPECT_EQ(one.Gateways, "000.000.000.000");
    EXPECT_EQ(one.FirstDnsServers, "127.000.000.053");
    EXPECT_EQ(one.SecondDnsServers, "000.000.000.000");

    // An adapter whose servers could not be read keeps the DNS columns in step
    // with the others.
    TNetworkInfo unread = NetworkText({{true, "10.0.0.2", "255.0.0.0", "10.0.0.1", {}},
                                       {true, "10.0.1.2", "255.0.0.0", "10.0.1.1", {"1.1.1.1"}}});
    EXPECT_EQ(unread.FirstDnsServers, "000.000.000.000 - 001.001.001.001");
    EXPECT_EQ(unread.SecondDnsServers, "000.000.000.000 - 000.000.000.000");

    // With no adapters, every column is empty rather than a zero address.
    TNetworkInfo none = NetworkText({});
    for (const std::string* value :
         {&none.IPAddresses, &none.SubnetMasks, &none.Gateways, &none.FirstDnsServers,
          &none.SecondDnsServers, &none.DhcpStates})
        EXPECT_EQ(*value, "");
}

// The name is used trimmed if anything is left. Otherwise the trimmed vendor and identifier are
// joined by " - ", or whichever is not blank is used. All blank gives "Unknown processor".
TEST(SystemInfoText, ProcessorNameAndFallbacks) {
    struct {
        const char* name;
        const char* vendor;
        const char* identifier;
        const char* text;
    } const cases[] = {
        {"  Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz ", "GenuineIntel", "x86 Family 6",
         "Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
        {" \t", " GenuineIntel ", " x86 Family 6 Model 142 ",
         "GenuineIntel - x86 Family 6 Model 142"},
        {"", "AuthenticAMD", "", "AuthenticAMD"},
        {"", "", "x86 Family 15", "x86 Family 15"},
        {"", " ", "\r\n", "Unknown processor"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcessorText(c.name, c.vendor, c.identifier), c.text) << c.text;
}

TEST(SystemInfoText, DisplayMode) {
    EXPECT_EQ(DisplayModeText(1280, 1024, 24), "1280 x 1024, 24 bit");
    EXPECT_EQ(DisplayModeText(0, 0, 0), "0 x 0, 0 bit");
}
