// The pieces of a web upload that are only bytes and text: the address, the
// multipart form, the status and reply texts of servers, the error texts.
// Portable; the transfer itself is WebDelivery's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Where a report goes: "scheme://user:password@host:port/path".
struct TWebUrl {
    std::string Scheme, User, Password, Host;
    std::string Path;  // without the slashes around it
    uint32_t Port = 0; // 0 when the address names none
};

// False when the address names a port that is no number. The authority (up to
// the first "/" after the scheme) is split first, so a port or a password
// never passes for a host or a user. Without "://" the address starts with
// the host.
bool ParseWebUrl(const std::string& url, TWebUrl& parts);

// One file of the form: its place in the attachment list (files that are
// missing keep their places), the name the server sees, its bytes.
struct TFormFile {
    size_t Index = 0;
    std::string DisplayName;
    std::string Content;
};

// The form's extra fields: as many as the shorter list has entries.
struct TFormFields {
    std::vector<std::string> Names;
    std::vector<std::string> Values;
};

// 27 hyphens and the three numbers as four upper-case hexadecimal digits each.
std::string FormBoundary(uint16_t first, uint16_t second, uint16_t third);

// A boundary from three numbers of next() (each below 65535), drawn again
// while a field or a file holds it: a part that held it would end the form
// early.
std::string ChooseFormBoundary(const std::function<uint16_t()>& next, const TFormFields& fields,
                               const std::vector<TFormFile>& files);

// The multipart/form-data body: the fields, then every file as
// "vl_upload_file_<index>", then the closing boundary. A quote or a line end
// in a name is percent-encoded: it would end the header it stands in.
std::string MultipartFormBody(const std::string& boundary, const TFormFields& fields,
                              const std::vector<TFormFile>& files);

// "Content-Type: multipart/form-data; boundary=<boundary>"
std::string FormContentTypeHeader(const std::string& boundary);
// "Authorization: Basic " and the Base64 of "user:password".
std::string BasicAuthorizationHeader(const std::string& user, const std::string& password);

// The result code of a status text: 0 for 200, the number for any other,
// 2147483647 for a text that is no number.
int32_t HttpResultCode(const std::string& statusText);

// The code of an FTP server's reply: of its last line, 0 when that line does
// not begin with three digits.
int FtpReplyCode(const std::string& reply);

// A server's text as a buffer gave it: up to the first NUL, at most
// maxLength bytes, without the line ends at its end.
std::string ServerText(const char* buffer, size_t length, size_t maxLength = 3000);

// The file's name on the server: the path, a "/" unless the path is empty or
// ends with one, and the display name.
std::string FtpRemoteName(const std::string& path, const std::string& displayName);

// done of total as a rounded percentage, 0 to 100; 100 when there is nothing
// to send.
int ProgressPercent(uint64_t done, uint64_t total);

// The message of a WinInet error code, "" for a code it does not know.
std::string WinInetErrorText(long code);

// The warning of a failed upload: "<name> error code: <code>" and, for -1, the
// missing library, else the text in brackets when there is one.
std::string WebErrorMessage(const std::string& name, long code, const std::string& text);
