#include "report/content/SystemInfoText.h"

#include "framework/SysUtils.h"

#include <cstdio>

namespace {

std::string Counted(uint64_t count, const char* word) {
    return std::to_string(count) + " " + word + (count > 1 ? "s" : "");
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Appends a part and its separator; the last separator goes at the end.
void AddPart(std::string& value, const std::string& part) {
    value += part;
    value += " - ";
}

void DropLastSeparator(std::string& value) {
    const std::string separator = " - ";
    if (value.size() >= separator.size() &&
        value.compare(value.size() - separator.size(), separator.size(), separator) == 0)
        value.resize(value.size() - separator.size());
}

} // namespace

std::string UpTimeText(uint64_t milliseconds) {
    // Whole units from the integer count: a real-number split lost a unit now
    // and then (5 minutes came out as 4 minutes, 59 seconds).
    const uint64_t seconds = milliseconds / 1000;
    const uint64_t days = seconds / 86400;
    const uint64_t hours = seconds / 3600 % 24;
    std::string text;
    if (days > 0)
        text += Counted(days, "day") + ", ";
    if (hours > 0)
        text += Counted(hours, "hour") + ", ";
    return text + Counted(seconds / 60 % 60, "minute") + ", " + Counted(seconds % 60, "second");
}

std::string MegabytesText(uint64_t bytes) {
    const uint64_t mega = 1048576;
    // Split first: adding half a megabyte to the byte count could overflow.
    return std::to_string(bytes / mega + (bytes % mega >= mega / 2 ? 1 : 0)) + " Mb";
}

std::string GigabytesText(uint64_t bytes) {
    const uint64_t giga = uint64_t(1) << 30;
    // Hundredths rounded half up, in integers: the remainder times 100 stays
    // below 2^37, and 1.999 becomes 2 exactly.
    uint64_t whole = bytes / giga;
    uint64_t hundredths = (bytes % giga * 100 + giga / 2) / giga;
    if (hundredths == 100) {
        ++whole;
        hundredths = 0;
    }
    std::string text = std::to_string(whole);
    if (hundredths != 0) {
        text += '.';
        text += static_cast<char>('0' + hundredths / 10);
        if (hundredths % 10 != 0)
            text += static_cast<char>('0' + hundredths % 10);
    }
    return text + " Gb";
}

std::string PaddedAddress(const std::string& address) {
    const std::string none = "000.000.000.000";
    std::string padded;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = address.find('.', start);
        if (end == std::string::npos)
            end = address.size();
        // The last part runs to the end, the others end at a dot.
        if ((part == 3) != (end == address.size()))
            return none;
        const size_t length = end - start;
        if (length == 0 || length > 3)
            return none;
        for (size_t i = start; i < end; ++i)
            if (!IsDigit(address[i]))
                return none;
        if (part > 0)
            padded += '.';
        padded += std::string(3 - length, '0') + address.substr(start, length);
        start = end + 1;
    }
    return padded;
}

std::string DriveRoot(const std::string& fileName) {
    if (fileName.size() >= 2 && IsLetter(fileName[0]) && fileName[1] == ':')
        return fileName.substr(0, 2) + "\\";
    if (fileName.compare(0, 2, "\\\\") != 0)
        return "";
    // "\\server\share": the share ends at the next "\" or with the name.
    const size_t server = fileName.find('\\', 2);
    if (server == std::string::npos || server == 2 || server + 1 == fileName.size())
        return "";
    const size_t share = fileName.find('\\', server + 1);
    if (share == server + 1)
        return "";
    return fileName.substr(0, share) + "\\";
}

TNetworkInfo NetworkText(const std::vector<TAdapterFacts>& adapters) {
    const std::string none = "000.000.000.000";
    TNetworkInfo info;
    for (const TAdapterFacts& adapter : adapters) {
        AddPart(info.DhcpStates, adapter.Dhcp ? "ON             " : "OFF            ");
        AddPart(info.IPAddresses, PaddedAddress(adapter.Address));
        AddPart(info.SubnetMasks, PaddedAddress(adapter.Mask));
        AddPart(info.Gateways, PaddedAddress(adapter.Gateway));
        // Every adapter fills both DNS columns, so the parts of all six values
        // stay in step even when an adapter names no server.
        AddPart(info.FirstDnsServers,
                adapter.DnsServers.empty() ? none : PaddedAddress(adapter.DnsServers[0]));
        AddPart(info.SecondDnsServers,
                adapter.DnsServers.size() < 2 ? none : PaddedAddress(adapter.DnsServers[1]));
    }
    for (std::string* value : {&info.IPAddresses, &info.SubnetMasks, &info.Gateways,
                               &info.FirstDnsServers, &info.SecondDnsServers, &info.DhcpStates})
        DropLastSeparator(*value);
    return info;
}

std::string ProcessorText(const std::string& nameString, const std::string& vendor,
                          const std::string& identifier) {
    std::string text = Trim(nameString);
    if (!text.empty())
        return text;
    const std::string v = Trim(vendor);
    const std::string i = Trim(identifier);
    // An identifier without a vendor still says more than no name at all.
    text = v.empty() ? i : i.empty() ? v : v + " - " + i;
    return text.empty() ? "Unknown processor" : text;
}

std::string DisplayModeText(int width, int height, int bitsPerPixel) {
    char text[64];
    std::snprintf(text, sizeof text, "%d x %d, %d bit", width, height, bitsPerPixel);
    return text;
}
