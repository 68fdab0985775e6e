#include "report/delivery/DnsMessage.h"

#include "framework/Classes.h"

#include <algorithm>
#include <cctype>

namespace {

const size_t kHeaderSize = 12;
const size_t kMaxNameLength = 255;
// More jumps than a packet could need for any honest name: a loop ends here.
const int kMaxJumps = 64;
const uint16_t kTypeMX = 15;
const uint16_t kClassIN = 1;

// A mail host is connected to and shown in texts: letters, digits, "-" and
// "_" in labels that are not empty.
bool IsHostName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.back() == '.' ||
        name.find("..") != std::string::npos)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool ReadU16BE(TByteReader& reader, uint16_t& value) {
    const uint8_t* at = reader.View(2);
    if (!at)
        return false;
    value = static_cast<uint16_t>(at[0] << 8 | at[1]);
    return true;
}

} // namespace

std::vector<uint8_t> BuildMXQuery(const std::string& domain) {
    std::vector<uint8_t> packet = {0x41, 0x41, 0x01, 0x00, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    size_t start = 0;
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string::npos)
            end = domain.size();
        // A label holds at most 63 bytes; a longer part cannot be asked for,
        // and its length byte would read as a pointer.
        const size_t length = std::min<size_t>(end - start, 63);
        if (length > 0) {
            packet.push_back(static_cast<uint8_t>(length));
            packet.insert(packet.end(), domain.begin() + start, domain.begin() + start + length);
        }
        start = end + 1;
    }
    const uint8_t tail[] = {0x00, 0x00, 0x0F, 0x00, 0x01};
    packet.insert(packet.end(), tail, tail + sizeof tail);
    return packet;
}

bool ReadDomainName(const uint8_t* packet, size_t size, size_t& offset, std::string& name) {
    TByteReader reader(packet, size);
    if (!reader.Seek(offset))
        return false;
    name.clear();
    size_t after = 0; // where the name ends at its own place, once a jump was taken
    int jumps = 0;
    for (;;) {
        uint8_t length = 0;
        if (!reader.ReadU8(length))
            return false;
        if ((length & 0xC0) == 0xC0) {
            uint8_t low = 0;
            if (!reader.ReadU8(low) || ++jumps > kMaxJumps)
                return false;
            if (jumps == 1)
                after = reader.Position();
            if (!reader.Seek(static_cast<size_t>(length & 0x3F) << 8 | low))
                return false;
            continue;
        }
        if (length & 0xC0)
            return false; // the two reserved label kinds
        if (length == 0)
            break;
        const uint8_t* label = reader.View(length);
        if (!label || name.size() + length + 1 > kMaxNameLength)
            return false;
        name.append(reinterpret_cast<const char*>(label), length);
        name += '.';
    }
    if (!name.empty())
        name.pop_back();
    offset = jumps ? after : reader.Position();
    return true;
}

std::string ParseMXReply(const uint8_t* reply, size_t size) {
    TByteReader reader(reply, size);
    uint16_t id = 0, flags = 0, questions = 0, answers = 0;
    if (!ReadU16BE(reader, id) || !ReadU16BE(reader, flags) || !ReadU16BE(reader, questions) ||
        !ReadU16BE(reader, answers) || !reader.Seek(kHeaderSize))
        return "";
    // A reply (not a query) with reply code 0; NXDOMAIN and the others carry
    // no mail host, whatever their authority records say.
    if (!(flags & 0x8000) || (flags & 0x000F) != 0)
        return "";
    size_t offset = kHeaderSize;
    std::string name;
    for (uint16_t i = 0; i < questions; ++i) {
        if (!ReadDomainName(reply, size, offset, name) || !reader.Seek(offset) || !reader.Skip(4))
            return "";
        offset = reader.Position();
    }
    for (uint16_t i = 0; i < answers; ++i) {
        if (!ReadDomainName(reply, size, offset, name) || !reader.Seek(offset))
            return "";
        uint16_t type = 0, recordClass = 0, dataLength = 0;
        if (!ReadU16BE(reader, type) || !ReadU16BE(reader, recordClass) || !reader.Skip(4) ||
            !ReadU16BE(reader, dataLength))
            return "";
        const size_t dataStart = reader.Position();
        if (dataLength > reader.Remaining())
            return "";
        if (type == kTypeMX && recordClass == kClassIN && dataLength >= 3) {
            // Pointers may lead anywhere in the packet, but the name's own
            // bytes end inside its record.
            size_t at = dataStart + 2;
            std::string host;
            if (ReadDomainName(reply, size, at, host) && at <= dataStart + dataLength &&
                IsHostName(host))
                return host;
        }
        reader.Seek(dataStart + dataLength);
        offset = reader.Position();
    }
    return "";
}
