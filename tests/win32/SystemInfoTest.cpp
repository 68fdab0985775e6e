/*
 * Checks each system-information value against the same Windows calls or an independent route:
 * computer, memory, disk, up time, display, operating system, language and network. The network
 * values join one part per adapter with " - ", and Parts splits them back, so their counts can be
 * compared with the adapter list GetAdaptersInfo gives. The language is found by enumerating the
 * installed locales through a callback that writes a file-scope string, so EnumSystemLocalesA must
 * run before OSLanguage is compared. The last test checks that CollectSystemInfo holds each
 * function's own value and prints them all.
 */
#include "report/content/SystemInfo.h"
#include "framework/SysUtils.h"

#include <gtest/gtest.h>

#include <iphlpapi.h>

#include <iostream>
#include <regex>
#include <vector>

namespace {

// "A - B" gives {"A", "B"} and "A - " gives {"A", ""}. An empty value gives no parts, which stands
// for no adapters.
std::vector<std::string> Parts(const std::string& value) {
    std::vector<std::string> parts;
    if (value.empty())
        return parts;
    size_t start = 0;
    // Each search resumes three characters past the separator, which skips the " - " just found.
    for (size_t at; (at = value.find(" - ", start)) != std::string::npos; start = at + 3)
        parts.push_back(value.substr(start, at - start));
    parts.push_back(value.substr(start));
    return parts;
}

uint64_t Leading(const std::string& text) {
    // stoull reads the leading digits and stops at the space, so "2048 Mb" gives 2048. It throws
    // if there is no digit.
    return std::stoull(text);
}

double LeadingReal(const std::string& text) {
    // stod stops at the space, so "12.5 Gb" gives 12.5.
    return std::stod(text);
}

// The system default language the long way: every installed locale until the
// one of that language.
std::string enumeratedLanguage;

BOOL CALLBACK OnLocale(LPSTR id) {
    // The callback receives the locale id as hexadecimal text, so it is parsed in base 16.
    const LCID locale = std::stoul(id, nullptr, 16);
    // Returning TRUE goes on to the next locale, and FALSE ends the enumeration at the first
    // locale of the default language.
    if (LANGIDFROMLCID(locale) != GetSystemDefaultLangID())
        return TRUE;
    char name[1024] = {};
    GetLocaleInfoA(locale, LOCALE_SENGLANGUAGE, name, sizeof name);
    enumeratedLanguage = name;
    return FALSE;
}

} // namespace

TEST(SystemInfo, ComputerAndMemoryAgreeWithTheSystem) {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    ASSERT_TRUE(GetComputerNameA(name, &size));
    // Only the first 15 characters of the system's name are expected.
    EXPECT_EQ(ComputerName(), std::string(name).substr(0, 15));
    EXPECT_FALSE(UserName().empty());

    const std::string total = TotalMemory(), free = FreeMemory();
    const std::regex megabytes(R"(\d+ Mb)");
    ASSERT_TRUE(std::regex_match(total, megabytes)) << total;
    ASSERT_TRUE(std::regex_match(free, megabytes)) << free;
    EXPECT_GT(Leading(total), 0u);
    EXPECT_LE(Leading(free), Leading(total));

    // The drive of this program: the library is linked into it.
    const std::string totalDisk = TotalDisk(), freeDisk = FreeDisk();
    // One or two decimals are allowed, but the last must not be zero. "12 Gb", "12.5 Gb" and
    // "12.05 Gb" match, while "12.0 Gb" and "12.50 Gb" do not.
    const std::regex gigabytes(R"(\d+(\.\d?[1-9])? Gb)");
    ASSERT_TRUE(std::regex_match(totalDisk, gigabytes)) << totalDisk;
    ASSERT_TRUE(std::regex_match(freeDisk, gigabytes)) << freeDisk;
    EXPECT_GT(LeadingReal(totalDisk), 0);
    EXPECT_LE(LeadingReal(freeDisk), LeadingReal(totalDisk));

    const std::string upTime = SystemUpTime();
    // Days and hours may each be left out, while minutes and seconds are always present, in
    // singular or plural form.
    EXPECT_TRUE(std::regex_match(
        upTime, std::regex(R"((\d+ days?, )?(\d+ hours?, )?\d+ minutes?, \d+ seconds?)")))
        << upTime;
    const std::string processor = ProcessorName();
    EXPECT_FALSE(processor.empty());
    // Trimming changes nothing, so the name has no surrounding whitespace.
    EXPECT_EQ(processor, Trim(processor));
}

TEST(SystemInfo, DisplayAndSystem) {
    HDC screen = GetDC(nullptr);
    const int bits = GetDeviceCaps(screen, BITSPIXEL);
    ReleaseDC(nullptr, screen);
    // The expected text has the form "1024 x 768, 32 bit", built from the screen metrics and the
    // screen's bits per pixel.
    EXPECT_EQ(DisplayMode(), std::to_string(GetSystemMetrics(SM_CXSCREEN)) + " x " +
                                 std::to_string(GetSystemMetrics(SM_CYSCREEN)) + ", " +
                                 std::to_string(bits) + " bit");

    // rfind from position 0 is a starts-with test.
    EXPECT_EQ(OSType().rfind("Microsoft Windows ", 0), 0u) << OSType();
    EXPECT_TRUE(std::regex_match(OSBuild(), std::regex(R"(\d+)"))) << OSBuild();
    EXPECT_EQ(OSUpdate(), Trim(OSUpdate()));

    // Asked directly, the language is the one the enumeration of the installed
    // locales finds.
    ASSERT_TRUE(EnumSystemLocalesA(OnLocale, LCID_INSTALLED));
    EXPECT_FALSE(OSLanguage().empty());
    EXPECT_EQ(OSLanguage(), enumeratedLanguage);
}

TEST(SystemInfo, NetworkValuesHaveOnePartPerAdapter) {
    // The library loads the helper for itself and lets it go again.
    const bool loadedBefore = GetModuleHandleA("iphlpapi.dll") != nullptr;
    TNetworkInfo info = NetworkInfo();
    if (!loadedBefore) {
        EXPECT_EQ(GetModuleHandleA("iphlpapi.dll"), nullptr);
    }

    const size_t adapters = Parts(info.DhcpStates).size();
    // Every address is written with three digits per octet, zero-padded.
    const std::regex address(R"(\d{3}\.\d{3}\.\d{3}\.\d{3})");
    for (const std::string* value : {&info.IPAddresses, &info.SubnetMasks, &info.Gateways,
                                     &info.FirstDnsServers, &info.SecondDnsServers}) {
        std::vector<std::string> parts = Parts(*value);
        EXPECT_EQ(parts.size(), adapters) << *value;
        for (const std::string& part : parts)
            EXPECT_TRUE(std::regex_match(part, address)) << *value;
    }
    for (const std::string& state : Parts(info.DhcpStates))
        EXPECT_TRUE(state == "ON             " || state == "OFF            ") << state;

    // As many parts as the system names adapters.
    HMODULE helper = LoadLibraryA("iphlpapi.dll");
    ASSERT_NE(helper, nullptr);
    // The function is looked up at run time from the library loaded above rather than linked.
    auto adaptersInfo = reinterpret_cast<decltype(&GetAdaptersInfo)>(
        reinterpret_cast<void*>(GetProcAddress(helper, "GetAdaptersInfo")));
    ULONG size = 0;
    size_t listed = 0;
    // The first call, with no buffer, only reports the size needed. Any other answer, such as no
    // adapters at all, leaves listed at 0.
    if (adaptersInfo(nullptr, &size) == ERROR_BUFFER_OVERFLOW) {
        // 64-bit elements keep the buffer 8-byte aligned. For example, size / 8 + 1 elements for
        // 1000 bytes is 126, which is 1008 bytes.
        std::vector<uint64_t> buffer(size / 8 + 1);
        ASSERT_EQ(adaptersInfo(reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()), &size), 0u);
        for (auto* a = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data()); a; a = a->Next)
            ++listed;
    }
    FreeLibrary(helper);
    EXPECT_EQ(adapters, listed) << info.DhcpStates;
}

TEST(SystemInfo, CollectedValuesAreTheOperationsOwnInReportOrder) {
    TSystemInfo info = CollectSystemInfo();
    const TNetworkInfo network = NetworkInfo();
    EXPECT_EQ(info.Name, ComputerName());
    EXPECT_EQ(info.User, UserName());
    EXPECT_EQ(info.Processor, ProcessorName());
    EXPECT_EQ(info.DisplayMode, DisplayMode());
    EXPECT_EQ(info.Type, OSType());
    EXPECT_EQ(info.Build, OSBuild());
    EXPECT_EQ(info.Update, OSUpdate());
    EXPECT_EQ(info.Language, OSLanguage());
    EXPECT_EQ(info.IPAddress, network.IPAddresses);
    EXPECT_EQ(info.Submask, network.SubnetMasks);
    EXPECT_EQ(info.Gateway, network.Gateways);
    EXPECT_EQ(info.DNS1, network.FirstDnsServers);
    EXPECT_EQ(info.DNS2, network.SecondDnsServers);
    EXPECT_EQ(info.DHCP, network.DhcpStates);
    // These values can change between calls, so they are only required to be present.
    EXPECT_FALSE(info.TotalMemory.empty() || info.FreeMemory.empty() || info.TotalDisk.empty() ||
                 info.FreeDisk.empty() || info.SystemUpTime.empty());

    // For the record of a run.
    const std::pair<const char*, const std::string*> values[] = {
        {"Name", &info.Name},
        {"User", &info.User},
        {"Total Memory", &info.TotalMemory},
        {"Free Memory", &info.FreeMemory},
        {"Total Disk", &info.TotalDisk},
        {"Free Disk", &info.FreeDisk},
        {"System Up Time", &info.SystemUpTime},
        {"Processor", &info.Processor},
        {"Display Mode", &info.DisplayMode},
        {"Type", &info.Type},
        {"Build #", &info.Build},
        {"Update", &info.Update},
        {"Language", &info.Language},
        {"IP Address", &info.IPAddress},
        {"Submask", &info.Submask},
        {"Gateway", &info.Gateway},
        {"DNS 1", &info.DNS1},
        {"DNS 2", &info.DNS2},
        {"DHCP", &info.DHCP},
    };
    // The values are printed in the order of the report.
    for (const auto& [caption, value] : values)
        std::cout << caption << ": " << *value << "\n";
}
