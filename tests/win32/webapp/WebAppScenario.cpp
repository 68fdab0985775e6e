// A web program that links the reporting library: run by a web server as a
// CGI program (console build) or with a request file as a Windows-CGI
// program (windowed build). The request says what it does: "ok..." answers
// with the program's own page ("ok-pieces" in several writes), "fail"
// raises. What the library did is written to the file WEBAPP_RESULTS names:
// the shown flag of the error page and the last page the report carried.
#include "framework/Runtime.h"
#include "framework/SysUtils.h"
#include "report/intercept/ExceptionLog.h"
#include "tests/win32/flow/ScenarioProgram.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void Record(const std::string& line) {
    const std::string file = Environment("WEBAPP_RESULTS");
    if (file.empty())
        return;
    if (FILE* f = std::fopen(file.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
}

std::string ReadWhole(const std::string& name) {
    std::string text;
    if (FILE* f = std::fopen(name.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

[[gnu::noinline]] void FailTheRequest(const std::string& what) {
    throw EConvertError("<b>" + what + "</b>  is not a number");
}

int Program() {
    std::string request = Environment("QUERY_STRING");
    if (request.empty())
        request = Environment("WEBAPP_CASE");
    TVantorLogEvents events;
    events.OnExceptionAction = [](TVantorExceptionRecord&, int action, bool& execute) {
        if (action == atShownError)
            Record("shown " + std::to_string(execute ? 1 : 0) + "\n");
        if (action == atSendingEmail)
            execute = false; // the last page was read: nothing is sent
    };
    events.OnAttachedFilesRequest = [](TVantorExceptionRecord&, TStringList& files) {
        std::string page = "(none)";
        for (int i = 0; i < files.Count(); ++i)
            if (files[i].size() >= 17 &&
                files[i].compare(files[i].size() - 17, 17, "LastHTMLPage.html") == 0)
                page = ReadWhole(files[i]);
        Record("last page " + std::to_string(page.size()) + "\n" + page + "\n");
    };
    if (request == "ok-pieces") {
        // The head, then the body in flushed pieces: a write each, as stdio
        // writes a long page; binary, so that the bytes are the page's own.
        _setmode(_fileno(stdout), _O_BINARY);
        std::string body = "<html><body>";
        for (int line = 0; line < 300; ++line)
            body += "<p>line " + std::to_string(line) + " of the own page ok-pieces</p>";
        body += "</body></html>";
        std::printf("Content-Type: text/html\r\nContent-Length: %u\r\n\r\n",
                    static_cast<unsigned>(body.size()));
        std::fflush(stdout);
        for (size_t at = 0; at < body.size(); at += 5000) {
            std::fwrite(body.data() + at, 1, std::min<size_t>(5000, body.size() - at), stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (request.rfind("ok", 0) == 0) {
        // Through the C runtime, as a CGI program writes.
        const std::string body = "<html><body>own page " + request + "</body></html>";
        std::printf("Content-Type: text/html\r\nContent-Length: %u\r\n\r\n%s",
                    static_cast<unsigned>(body.size()), body.c_str());
        std::fflush(stdout);
        return 0;
    }
    FailTheRequest(request);
    return 0;
}

} // namespace

int main() {
    // The test's own temporary folder: the page kept between requests is its own.
    const std::string temporary = Environment("WEBAPP_TEMP");
    if (!temporary.empty()) {
        SetEnvironmentVariableA("TMP", temporary.c_str());
        SetEnvironmentVariableA("TEMP", temporary.c_str());
    }
    return RunWithLibrary(Program);
}
