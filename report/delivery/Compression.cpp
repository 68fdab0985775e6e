/*
 * Wraps zlib's one-shot compression and decompression of a whole buffer, growing the output vector
 * whenever zlib needs room. TZStream ties each z_stream to its end function, so once set-up has
 * succeeded the state is released on every exit, including when an error is raised or a resize
 * throws. zlib's error codes become EZLibError through RaiseZLibError.
 */
#include "report/delivery/Compression.h"

#include <zlib.h>

[[noreturn]] void RaiseZLibError(int code) {
    static const char* const messages[] = {
        "need dictionary",     "stream end",   "",
        "file error",          "stream error", "data error",
        "insufficient memory", "buffer error", "incompatible version"};
    // zlib's codes run from 2 (Z_NEED_DICT) down to -6 (Z_VERSION_ERROR), so 2 - code maps them
    // onto indexes 0 to 8; -3, Z_DATA_ERROR, gives "data error".
    int index = 2 - code;
    throw EZLibError(index >= 0 && index <= 8 ? messages[index] : "unknown zlib error");
}

namespace {

size_t RoundUp256(size_t n) {
    return (n + 255) / 256 * 256;
}

} // namespace

namespace {

// Owns a stream's zlib state: ended on every path, also when a buffer cannot grow.
class TZStream {
public:
    using TEnd = int (*)(z_streamp);
    explicit TZStream(TEnd end) : end_(end) {}
    ~TZStream() {
        if (started_)
            end_(&z);
    }
    TZStream(const TZStream&) = delete;
    TZStream& operator=(const TZStream&) = delete;
    void Started() { started_ = true; }
    // Ends the state now; zlib's answer.
    int End() {
        started_ = false;
        return end_(&z);
    }
    // Value-initialised, so zalloc, zfree and opaque are null and zlib uses its own allocator.
    z_stream z{};

private:
    TEnd end_;
    bool started_ = false;
};

} // namespace

std::vector<uint8_t> ZCompress(const void* source, size_t length) {
    TZStream stream(deflateEnd);
    z_stream& z = stream.z;
    int rc = deflateInit_(&z, 9, "1.2.2", static_cast<int>(sizeof(z_stream)));
    if (rc < 0)
        RaiseZLibError(rc);
    stream.Started();
    // A first guess with room to spare: 1000 input bytes give 1000 + 100 + 12 = 1112, rounded up
    // to 1280.
    std::vector<uint8_t> out(RoundUp256(length + length / 10 + 12));
    z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    z.avail_in = static_cast<uInt>(length);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
        rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_END)
            break;
        if (rc < 0 && rc != Z_BUF_ERROR)
            RaiseZLibError(rc);
        if (z.avail_out == 0) { // more room, 256 bytes at a time
            size_t used = out.size();
            out.resize(used + 256);
            z.next_out = out.data() + used;
            z.avail_out = 256;
        }
    }
    out.resize(z.total_out);
    rc = stream.End();
    if (rc < 0)
        RaiseZLibError(rc);
    return out;
}

std::vector<uint8_t> ZDecompress(const void* source, size_t length) {
    TZStream stream(inflateEnd);
    z_stream& z = stream.z;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(source));
    z.avail_in = static_cast<uInt>(length);
    int rc = inflateInit_(&z, "1.2.2", static_cast<int>(sizeof(z_stream)));
    if (rc < 0)
        RaiseZLibError(rc);
    stream.Started();
    std::vector<uint8_t> out;
    // Each pass adds the input size rounded up to 256, at least 256, so 1000 input bytes grow the
    // output 1024 at a time; inflate resumes at total_out.
    const size_t step = RoundUp256(length == 0 ? 1 : length);
    do {
        size_t used = z.total_out;
        // The vector never grows past kDecompressLimit; a stream that needs more raises instead of
        // being cut.
        if (out.size() + step > kDecompressLimit)
            throw EZLibError("decompressed data larger than the limit");
        out.resize(out.size() + step);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&z, Z_NO_FLUSH);
    } while (rc == Z_OK);
    out.resize(z.total_out);
    // The state is ended before anything is raised, and an inflate error takes precedence over one
    // from the end.
    const int ended = stream.End();
    // Only a stream that reached its end, checksum included, is whole: a data error
    // or a stream cut short (no progress without more input) would load as valid.
    if (rc != Z_STREAM_END)
        RaiseZLibError(rc);
    if (ended < 0)
        RaiseZLibError(ended);
    return out;
}
