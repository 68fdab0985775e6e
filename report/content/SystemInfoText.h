// The texts of a report's computer, operating-system and network values: up
// time, memory and disk sizes, addresses, the network columns of all adapters,
// the processor's name and the display mode. Portable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "[D day(s), ][H hour(s), ]M minute(s), S second(s)": days and hours only when
// not zero; a word takes "s" only above 1 ("0 minute").
std::string UpTimeText(uint64_t milliseconds);

// Whole megabytes, to the nearest: "2048 Mb".
std::string MegabytesText(uint64_t bytes);

// Gigabytes with up to two decimals and no trailing zeros: "1.5 Gb", "2 Gb".
std::string GigabytesText(uint64_t bytes);

// A dotted address with every part filled to three digits: "192.168.001.005".
// No address, or anything but four parts of one to three digits, is
// "000.000.000.000", so every column keeps its shape.
std::string PaddedAddress(const std::string& address);

// The root of the drive that holds a file, "C:\" or "\\server\share\"; "" when
// the name names no drive.
std::string DriveRoot(const std::string& fileName);

// What the report shows of one network adapter.
struct TAdapterFacts {
    bool Dhcp = false;
    std::string Address; // of its first address entry
    std::string Mask;
    std::string Gateway; // the first
    std::vector<std::string> DnsServers;
};

// The six network values: one part per adapter, parts joined by " - ".
struct TNetworkInfo {
    std::string IPAddresses;
    std::string SubnetMasks;
    std::string Gateways;
    std::string FirstDnsServers;
    std::string SecondDnsServers;
    std::string DhcpStates; // "ON" or "OFF" padded to 15 characters
};

// An adapter without a second DNS server shows "000.000.000.000" for it, one
// without any for both; no adapters give six empty values.
TNetworkInfo NetworkText(const std::vector<TAdapterFacts>& adapters);

// The registry's "ProcessorNameString" when it says anything, else
// "vendor - identifier" (or whichever of the two there is), else
// "Unknown processor". Each is trimmed first.
std::string ProcessorText(const std::string& nameString, const std::string& vendor,
                          const std::string& identifier);

// "1280 x 1024, 24 bit".
std::string DisplayModeText(int width, int height, int bitsPerPixel);
