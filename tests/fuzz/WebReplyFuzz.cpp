// Any bytes as the texts a web or FTP server sends back, as an address, and as
// the parts of a form: the texts stay in their bounds, the codes in their
// ranges, the address's host never holds a path or credentials, and a form's
// boundary shows only where the form puts it.
#include "report/delivery/WebUpload.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    const std::string text = ServerText(bytes.data(), bytes.size(), 3000);
    if (text.size() > 3000 || text.find('\0') != std::string::npos ||
        (!text.empty() && (text.back() == '\r' || text.back() == '\n')))
        std::abort();
    const int reply = FtpReplyCode(bytes);
    if (reply != 0 && (reply < 0 || reply > 999))
        std::abort();
    const int32_t status = HttpResultCode(bytes);
    if (status < 0)
        std::abort();

    TWebUrl url;
    if (ParseWebUrl(bytes, url)) {
        if (url.Host.find('/') != std::string::npos || url.Host.find('@') != std::string::npos ||
            url.User.find('/') != std::string::npos || url.Port > 0x7FFFFFFF)
            std::abort();
    }

    // The first half is a field's value, the rest a file's bytes; the input
    // is also where the boundary's numbers come from.
    TFormFields fields;
    fields.Names = {"field"};
    fields.Values = {bytes.substr(0, size / 2)};
    const std::vector<TFormFile> files = {{0, "file.bin", bytes.substr(size / 2)}};
    size_t at = 0;
    auto next = [&]() -> uint16_t {
        if (size == 0)
            return 0;
        const uint16_t number = static_cast<uint16_t>(data[at % size] | data[(at + 1) % size] << 8);
        at += 2;
        return number;
    };
    const std::string boundary = ChooseFormBoundary(next, fields, files);
    if (fields.Values[0].find(boundary) != std::string::npos ||
        files[0].Content.find(boundary) != std::string::npos)
        return 0; // every draw was held: no form is built from it
    const std::string body = MultipartFormBody(boundary, fields, files);
    size_t count = 0;
    for (size_t found = body.find(boundary); found != std::string::npos;
         found = body.find(boundary, found + 1))
        ++count;
    if (count != 3)
        std::abort();
    return 0;
}
