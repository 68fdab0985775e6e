// A web application's error output: which kind of web application this is,
// the error page written as the answer to the failed request (ISAPI, CGI,
// Windows-CGI), and the last page the application itself sent, kept for the
// report. Win32.
#pragma once

#include <cstdint>
#include <string>

class TVantorModuleOptions;

enum class TWebKind : uint8_t { None = 0, Isapi = 1, Cgi = 2, WinCgi = 3, Framework = 4 };

// Finds the kind (ISAPI, CGI, Windows-CGI, in this order; the web framework
// does not exist here) and places the hooks it needs: the extension's entry
// point, the writes to standard output of a CGI program.
void StartWebOutput();
void StopWebOutput();
TWebKind WebKind();
bool IsWebApplication();

// The ISAPI request the calling thread serves: its extension control block
// and the server's write-client routine; empty outside a request. The failing
// thread's is taken along to the report, which writes from another thread.
struct TWebRequest {
    void* Block = nullptr;
    void* WriteClient = nullptr;
};
TWebRequest ThisThreadsWebRequest();

// Answers the request with the error page showing text; false (with the
// warning eeShowError) when the page could not be written whole.
bool ShowWebError(const std::string& text, const TVantorModuleOptions& options,
                  const TWebRequest& request);
// Writes the header and the page to the client; false when any write failed.
bool WriteHttpResponse(const std::string& page, const TWebRequest& request);

// The last page the application sent, for the report; a CGI program's is read
// back from its file first (an earlier request's process kept it there).
std::string LastHtmlPageForReport(const TVantorModuleOptions& options);
