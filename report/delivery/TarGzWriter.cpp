#include "report/delivery/TarGzWriter.h"

#include "report/content/ModuleFacts.h"
#include "report/delivery/Compression.h"
#include "report/delivery/Crc32.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t kBlock = 512;
// Two zero blocks end an archive: after a lone one GNU tar warns.
constexpr size_t kEnd = 2 * kBlock;
// The largest size or date that 11 octal digits hold.
constexpr int64_t kMaxOctal11 = 077777777777;

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// value in octal, right-aligned in `digits` characters with blanks before it.
void PutOctal(uint8_t* field, int digits, int64_t value) {
    for (int i = digits - 1; i >= 0; --i) {
        field[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
        if (value == 0) {
            for (int j = 0; j < i; ++j)
                field[j] = ' ';
            break;
        }
    }
}

// An 8-byte id or mode field: six digits, a blank, a 0 byte.
void PutSmallField(uint8_t* field, int64_t value) {
    PutOctal(field, 6, value);
    field[6] = ' ';
    field[7] = 0;
}

// A 12-byte size or date field: eleven digits and a blank.
void PutLargeField(uint8_t* field, int64_t value) {
    PutOctal(field, 11, value);
    field[11] = ' ';
}

std::string ErrorText() {
    return std::strerror(errno);
}

// The member's date as stored: whole seconds since 1970, the ones the field
// cannot hold cut to its ends.
int64_t StoredDate(int64_t date) {
    return date < 0 ? 0 : date > kMaxOctal11 ? kMaxOctal11 : date;
}

// The last write of a file in seconds since 1970; 0 when the entry cannot be
// read or is a folder.
int64_t LastWriteOf(const std::string& path) {
    struct stat entry {};
    if (stat(path.c_str(), &entry) != 0 || (entry.st_mode & S_IFMT) == S_IFDIR)
        return 0;
    return static_cast<int64_t>(entry.st_mtime);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    // fopen shares the file: a log the program is still writing can be packed.
    TFilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw ETarGzError("Cannot open file \"" + path + "\": " + ErrorText());
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    if (std::ferror(file.get()))
        throw ETarGzError("Cannot read file \"" + path + "\": " + ErrorText());
    return bytes;
}

// The name the gzip header stores: the file's own name with the extension ".tar".
std::string StoredTarName(const std::string& fileName) {
    std::string name = FileNameOfPath(fileName);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name + ".tar";
}

void PutU32LE(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(v >> (8 * i));
}

} // namespace

TTGZWriter::TTGZWriter(std::string fileName) : fileName_(std::move(fileName)), archive_(kEnd) {}

void TTGZWriter::AddFile(const std::string& path, const std::string& archiveName) {
    const std::string name = FileNameOfPath(archiveName.empty() ? path : archiveName);
    const std::vector<uint8_t> data = ReadWholeFile(path);
    AddMember(name, LastWriteOf(path), data);
}

void TTGZWriter::AddStream(TStream& stream, const std::string& name, int64_t date) {
    const int64_t left = stream.Size() - stream.Position();
    std::vector<uint8_t> data(left > 0 ? static_cast<size_t>(left) : 0);
    stream.ReadBuffer(data.data(), data.size());
    AddMember(name, date, data);
}

void TTGZWriter::AddMember(const std::string& name, int64_t date,
                           const std::vector<uint8_t>& data) {
    if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(kMaxOctal11))
        throw ETarGzError("The file \"" + name + "\" is too large for the archive.");
    uint8_t header[kBlock] = {};
    std::memcpy(header, name.data(), std::min<size_t>(name.size(), 100));
    // Readable by everyone who unpacks it; owner and group are left to them.
    PutSmallField(header + 100, 0644);
    PutSmallField(header + 108, 0);
    PutSmallField(header + 116, 0);
    PutLargeField(header + 124, static_cast<int64_t>(data.size()));
    PutLargeField(header + 136, StoredDate(date));
    header[156] = '0';
    std::memcpy(header + 257, "ustar   ", 8);
    std::memset(header + 148, ' ', 8);
    int64_t sum = 0;
    for (uint8_t b : header)
        sum += b;
    PutSmallField(header + 148, sum);

    // The header takes the place of the end, which is zeros; data, their zero
    // fill and a new end follow. Only the resize can fail, and then nothing has
    // changed.
    const size_t at = archive_.size() - kEnd;
    const size_t dataBlocks = (data.size() + kBlock - 1) / kBlock;
    archive_.resize(at + kBlock + dataBlocks * kBlock + kEnd);
    std::memcpy(archive_.data() + at, header, kBlock);
    if (!data.empty())
        std::memcpy(archive_.data() + at + kBlock, data.data(), data.size());
}

void TTGZWriter::Finish() const {
    const std::vector<uint8_t> zlibStream = ZCompress(archive_.data(), archive_.size());
    // The gzip body is the raw deflate data: the zlib stream without its 2-byte
    // header and its 4-byte Adler-32.
    if (zlibStream.size() < 6)
        throw EZLibError("buffer error");
    const std::string storedName = StoredTarName(fileName_);
    const uint8_t header[10] = {0x1F, 0x8B, 8, 8 /* a name follows */, 0, 0, 0, 0, 0, 0};
    uint8_t trailer[8];
    PutU32LE(trailer, Crc32(0xFFFFFFFFu, archive_.data(), archive_.size()) ^ 0xFFFFFFFFu);
    PutU32LE(trailer + 4, static_cast<uint32_t>(archive_.size()));

    // Written beside its place first: an archive that fails half-way leaves
    // the one kept there before as it was.
    const std::string partName = fileName_ + ".part";
    TFilePtr file(std::fopen(partName.c_str(), "wb"));
    if (!file)
        throw ETarGzError("Cannot create file \"" + fileName_ + "\": " + ErrorText());
    auto put = [&](const void* data, size_t size) {
        return std::fwrite(data, 1, size, file.get()) == size;
    };
    bool written = put(header, sizeof header) && put(storedName.c_str(), storedName.size() + 1) &&
                   put(zlibStream.data() + 2, zlibStream.size() - 6) &&
                   put(trailer, sizeof trailer);
    std::string error = written ? "" : ErrorText();
    // What the library buffered reaches the file only now.
    if (std::fclose(file.release()) != 0 && written) {
        written = false;
        error = ErrorText();
    }
    if (written) {
        // Renaming onto an existing file fails on Windows: the old one goes first.
        std::remove(fileName_.c_str());
        if (std::rename(partName.c_str(), fileName_.c_str()) != 0) {
            written = false;
            error = ErrorText();
        }
    }
    if (!written) {
        // A cut archive would pass for a whole one until it is unpacked.
        std::remove(partName.c_str());
        throw ETarGzError("Cannot write file \"" + fileName_ + "\": " + error);
    }
}
