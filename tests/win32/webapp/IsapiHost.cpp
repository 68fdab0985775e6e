// A small ISAPI server for the tests: loads an extension, builds extension
// control blocks for requests, and records what the extension asks of the
// server and writes to the client. Each block lies in pages of its own that
// become inaccessible when the session ends, as if the server freed it: a
// touch of it afterwards faults.
//
//     IsapiHost <extension.dll> <case>
//
// Exits 0 when the case holds, else 1 with the reason on standard output.
#include <windows.h>

#include <httpext.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kPageLimit = 4 << 20; // what a report keeps of a page
constexpr size_t kPendingLimit = 4096; // pending requests the library keeps

size_t CommittedBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)
               ? counters.PagefileUsage
               : 0;
}

struct TRequest {
    EXTENSION_CONTROL_BLOCK* Block = nullptr;
    std::string Query;
    std::string Status, Headers, Written;
    int HeaderCalls = 0, WriteCalls = 0;
    std::atomic<bool> Finished{false}; // the server is done with the request
    bool FailWrites = false;
    bool CountOnly = false; // the bytes written are counted, not kept
    size_t BytesWritten = 0;
    int CallsAfterFinish = 0;
    DWORD Result = 0;
    HANDLE SessionEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    ~TRequest() {
        VirtualFree(Block, 0, MEM_RELEASE);
        CloseHandle(SessionEnded);
    }
};

BOOL WINAPI ServerSupport(HCONN connection, DWORD request, LPVOID buffer, LPDWORD size,
                          LPDWORD dataType) {
    auto* r = static_cast<TRequest*>(connection);
    if (r->Finished) {
        ++r->CallsAfterFinish;
        return FALSE;
    }
    if (request == HSE_REQ_SEND_RESPONSE_HEADER) {
        ++r->HeaderCalls;
        r->Status = buffer ? static_cast<const char*>(buffer) : "";
        r->Headers = dataType ? reinterpret_cast<const char*>(dataType) : "";
        (void)size;
        return !r->FailWrites;
    }
    if (request == HSE_REQ_DONE_WITH_SESSION) {
        r->Finished = true;
        DWORD was = 0;
        VirtualProtect(r->Block, sizeof *r->Block, PAGE_NOACCESS, &was);
        SetEvent(r->SessionEnded);
        return TRUE;
    }
    return FALSE;
}

BOOL WINAPI WriteClient(HCONN connection, LPVOID buffer, LPDWORD bytes, DWORD) {
    auto* r = static_cast<TRequest*>(connection);
    if (r->Finished) {
        ++r->CallsAfterFinish;
        return FALSE;
    }
    ++r->WriteCalls;
    if (r->FailWrites) {
        SetLastError(ERROR_NETNAME_DELETED);
        return FALSE;
    }
    r->BytesWritten += *bytes;
    if (!r->CountOnly)
        r->Written.append(static_cast<const char*>(buffer), *bytes);
    return TRUE;
}

std::unique_ptr<TRequest> MakeRequest(const std::string& query) {
    auto r = std::make_unique<TRequest>();
    r->Query = query;
    r->Block = static_cast<EXTENSION_CONTROL_BLOCK*>(VirtualAlloc(
        nullptr, sizeof(EXTENSION_CONTROL_BLOCK), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    EXTENSION_CONTROL_BLOCK& b = *r->Block;
    b.cbSize = sizeof b;
    b.dwVersion = HSE_VERSION;
    b.ConnID = r.get();
    b.lpszMethod = const_cast<char*>("GET");
    b.lpszQueryString = const_cast<char*>(r->Query.c_str());
    b.lpszPathInfo = const_cast<char*>("/test.dll");
    b.lpszPathTranslated = const_cast<char*>("C:\\test.dll");
    b.lpszContentType = const_cast<char*>("");
    b.WriteClient = &WriteClient;
    b.ServerSupportFunction = &ServerSupport;
    return r;
}

using TEntry = DWORD(WINAPI*)(EXTENSION_CONTROL_BLOCK*);
using TShown = int (*)();

HMODULE extension = nullptr;
TEntry entry = nullptr;

template <class T> T Export(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(extension, name)));
}

// A request that returns pending stays open until the extension ends its
// session.
void Serve(TRequest& r) {
    r.Result = entry(r.Block);
    if (r.Result != HSE_STATUS_PENDING)
        r.Finished = true;
}

int Fail(const std::string& why) {
    std::printf("FAIL: %s\n", why.c_str());
    return 1;
}

// The answer to a failed request: 200 with its status text, an HTML page of
// exactly the length said, showing the request's own failure.
std::string CheckErrorAnswer(const TRequest& r, const std::string& tag) {
    if (r.HeaderCalls != 1 || r.WriteCalls != 1)
        return "calls " + std::to_string(r.HeaderCalls) + "/" + std::to_string(r.WriteCalls);
    if (r.Block->dwHttpStatusCode != 200)
        return "status code " + std::to_string(r.Block->dwHttpStatusCode);
    if (r.Status != "200 Error")
        return "status text '" + r.Status + "'";
    const std::string length = "Content-Length: " + std::to_string(r.Written.size()) + "\r\n";
    if (r.Headers.find("Content-Type: text/html\r\n") == std::string::npos ||
        r.Headers.find(length) == std::string::npos || r.Headers.size() < 4 ||
        r.Headers.compare(r.Headers.size() - 4, 4, "\r\n\r\n") != 0)
        return "headers '" + r.Headers + "'";
    if (r.Written.find("request " + tag + " failed") == std::string::npos ||
        r.Written.find("<!-- VantorLog ID: ") == std::string::npos)
        return "page of " + tag + ": " + r.Written.substr(0, 300);
    if (r.Result != HSE_STATUS_SUCCESS)
        return "result " + std::to_string(r.Result);
    return {};
}

// The ID comment of an error page.
std::string PageId(const std::string& page) {
    const size_t at = page.find("<!-- VantorLog ID: ");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("-->", at) - at);
}

std::string Describe(const std::string& page) {
    return std::to_string(page.size()) + " bytes '" + page.substr(0, 80) +
           (page.size() > 80 ? "...'" : "'");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return Fail("usage: IsapiHost <extension> <case>");
    const std::string name = argv[2];
    extension = LoadLibraryA(argv[1]);
    if (!extension)
        return Fail("cannot load the extension");
    auto version = Export<PFN_GETEXTENSIONVERSION>("GetExtensionVersion");
    entry = Export<TEntry>("HttpExtensionProc");
    auto shown = Export<TShown>("LastErrorPageShown");
    auto outside = Export<void (*)()>("ReportOutsideRequest");
    auto reported = Export<const char* (*)()>("LastReportedPage");
    auto release = Export<void (*)()>("ReleaseLaterWrites");
    auto writeHeld = Export<BOOL (*)(size_t, const char*)>("WriteHeld");
    HSE_VERSION_INFO info{};
    if (!version || !entry || !shown || !outside || !reported || !release || !writeHeld ||
        !version(&info))
        return Fail("not an extension of the tests");
    std::string why;
    if (name == "AnswerIsStatus200WithTypeAndExactLength") {
        auto r = MakeRequest("fail:one");
        Serve(*r);
        why = CheckErrorAnswer(*r, "one");
        if (why.empty() && shown() != 1)
            why = "the page was not counted as shown";
        if (why.empty())
            std::printf("%s\n%s\n%s\n", r->Status.c_str(), r->Headers.c_str(), r->Written.c_str());
    } else if (name == "TwoRequestsFailingAtOnceEachGetTheirOwnPage") {
        auto a = MakeRequest("pair:alpha"), b = MakeRequest("pair:beta");
        std::thread first(Serve, std::ref(*a)), second(Serve, std::ref(*b));
        first.join();
        second.join();
        why = CheckErrorAnswer(*a, "alpha");
        if (why.empty())
            why = CheckErrorAnswer(*b, "beta");
        if (why.empty() && PageId(a->Written) == PageId(b->Written))
            why = "both pages carry " + PageId(a->Written);
    } else if (name == "AReportCarriesAllWritesOfTheLastPageNeverTheErrorPage") {
        // All the writes of the last request that wrote a page, up to the
        // first 4 MB; the error pages written meanwhile never.
        for (const std::string query : {"halves", "large"}) {
            auto own = MakeRequest(query);
            Serve(*own);
            const std::string expected = own->Written.substr(0, kPageLimit);
            if (why.empty() && own->WriteCalls < 2)
                why = query + " came in " + std::to_string(own->WriteCalls) + " writes";
            for (const std::string tag : {"first", "second"}) {
                auto failing = MakeRequest("fail:" + tag);
                Serve(*failing);
                if (why.empty())
                    why = CheckErrorAnswer(*failing, tag);
                const std::string page = reported();
                if (why.empty() && page != expected)
                    why = "after " + query + " the report of " + tag + " carried " +
                          Describe(page) + ", not " + Describe(expected);
            }
        }
    } else if (name == "APendingRequestsBlockIsNotTouchedAfterItsSessionEnded") {
        // The session ends inside the entry: the block is gone before it returns.
        auto r = MakeRequest("pending");
        Serve(*r);
        if (r->Result != HSE_STATUS_PENDING || !r->Finished)
            why = "result " + std::to_string(r->Result);
        else if (r->Written != "<html>answered before the session ended</html>")
            why = "page '" + r->Written + "'";
        else if (r->CallsAfterFinish != 0)
            why = std::to_string(r->CallsAfterFinish) + " calls on the ended session";
        auto next = MakeRequest("ok");
        Serve(*next);
        if (why.empty() && next->Written != "<html>the extension's own page</html>")
            why = "the next request's page '" + next->Written + "'";
    } else if (name == "APendingRequestsLaterWritesReachTheServerAndItsPage") {
        // Written from another thread after the entry returned, then the session ends.
        const std::string whole = "<html>begun in the entry, finished in another thread</html>";
        auto r = MakeRequest("async");
        Serve(*r);
        release();
        const bool ended = WaitForSingleObject(r->SessionEnded, 30000) == WAIT_OBJECT_0;
        if (r->Result != HSE_STATUS_PENDING || !ended)
            why =
                "result " + std::to_string(r->Result) + (ended ? "" : ", the session never ended");
        else if (r->Written != whole)
            why = "the client got '" + r->Written + "'";
        else if (r->CallsAfterFinish != 0)
            why = std::to_string(r->CallsAfterFinish) + " calls on the ended session";
        auto failing = MakeRequest("fail:after");
        Serve(*failing);
        if (why.empty())
            why = CheckErrorAnswer(*failing, "after");
        const std::string page = reported();
        if (why.empty() && page != whole)
            why = "the report carried " + Describe(page);
    } else if (name == "NothingIsWrittenThroughAFinishedRequest") {
        auto r = MakeRequest("ok");
        Serve(*r);
        if (r->Written != "<html>the extension's own page</html>" || r->HeaderCalls != 0)
            why = "own page '" + r->Written + "'";
        else if (r->Block->WriteClient != &WriteClient)
            why = "the request's write-client routine was left replaced";
        shown();
        outside(); // the same thread, after the request ended
        if (why.empty() && r->CallsAfterFinish != 0)
            why = std::to_string(r->CallsAfterFinish) + " calls on the finished request";
        if (why.empty() && shown() != 0)
            why = "an error page without a request counted as shown";
    } else if (name == "InterleavedRequestsLeaveTheWholePageOfTheLastWriter") {
        // One request writes its page in two parts; another request writes
        // between them, and perhaps after: the report carries the whole page
        // of the request that wrote last.
        auto waitFirstPart = Export<void (*)()>("WaitFirstPart");
        auto letSecondPartGo = Export<void (*)()>("LetSecondPartGo");
        const struct {
            const char* Other;
            const char* OtherBefore; // written through a held request, between the two parts
            const char* OtherAfter;  // then after the second part
        } cases[] = {
            {"ok", nullptr, nullptr},
            {"hold", "<html>the other's first part, ", nullptr},
            {"hold", "<html>the other's first part, ", "the other's second part</html>"},
        };
        std::vector<std::unique_ptr<TRequest>> kept; // their connection IDs stay unique
        size_t holds = 0;
        for (const auto& c : cases) {
            if (!waitFirstPart || !letSecondPartGo) {
                why = "not an extension of the tests";
                break;
            }
            TRequest* a = kept.emplace_back(MakeRequest("interleaved")).get();
            std::thread first([a] { Serve(*a); });
            waitFirstPart();
            TRequest* other = kept.emplace_back(MakeRequest(c.Other)).get();
            Serve(*other);
            const size_t held = std::string(c.Other) == "hold" ? holds++ : 0;
            if (c.OtherBefore)
                writeHeld(held, c.OtherBefore);
            letSecondPartGo();
            first.join();
            if (c.OtherAfter)
                writeHeld(held, c.OtherAfter);
            auto failing = MakeRequest("fail:x");
            Serve(*failing);
            const std::string page = reported();
            const std::string& expected = c.OtherAfter ? other->Written : a->Written;
            if (why.empty() && (expected.empty() || page != expected))
                why = std::string("with ") + c.Other + (c.OtherAfter ? " writing last" : "") +
                      " the report carried " + Describe(page) + ", not " + Describe(expected);
        }
    } else if (name == "ALongPendingRequestStillWritesAfterManyShortOnes") {
        // Only two requests are open at a time, but the short ones that
        // returned pending are never known to have ended: the long one's
        // write reaches the server all the same.
        std::vector<std::unique_ptr<TRequest>> kept;
        kept.push_back(MakeRequest("hold"));
        Serve(*kept.back());
        for (size_t i = 0; i < kPendingLimit; ++i) {
            kept.push_back(MakeRequest("done")); // kept: their connection IDs stay unique
            Serve(*kept.back());
        }
        const bool written = writeHeld(0, "still open");
        const DWORD error = GetLastError();
        if (!written || kept[0]->Written != "still open")
            why = "the open request's write failed: '" + kept[0]->Written + "' error " +
                  std::to_string(error);
    } else if (name == "PendingRequestsBeyondTheLimitAreForgottenOldestFirst") {
        // The server never says when a session ends: the library keeps the
        // newest pending requests only. A forgotten one's writes still reach
        // the server, but are no request's page.
        std::vector<std::unique_ptr<TRequest>> open;
        for (size_t i = 0; i <= kPendingLimit; ++i) {
            open.push_back(MakeRequest("hold"));
            Serve(*open.back());
        }
        const bool second = writeHeld(1, "kept"), newest = writeHeld(kPendingLimit, "newest"),
                   oldest = writeHeld(0, "forgotten");
        auto failing = MakeRequest("fail:limit");
        Serve(*failing);
        const std::string page = reported();
        if (!oldest || open[0]->Written != "forgotten")
            why = "the oldest request's write got to the server as '" + open[0]->Written + "'";
        else if (!second || open[1]->Written != "kept" || !newest ||
                 open[kPendingLimit]->Written != "newest")
            why = "the kept requests got '" + open[1]->Written + "' and '" +
                  open[kPendingLimit]->Written + "'";
        else if (page != "newest")
            why = "the report carried " + Describe(page);
    } else if (name == "ManyPendingRequestsDoNotEachKeepTheirPage") {
        // A hundred requests answered later, 1 MB each: the library keeps
        // the pages of the newest few only, not a hundred megabytes.
        constexpr size_t kRequests = 100, kPage = 1 << 20;
        std::vector<std::unique_ptr<TRequest>> open;
        for (size_t i = 0; i < kRequests; ++i) {
            open.push_back(MakeRequest("hold"));
            open.back()->CountOnly = true;
            Serve(*open.back());
        }
        const std::string page(kPage, 'p');
        const size_t before = CommittedBytes();
        size_t delivered = 0;
        for (size_t i = 0; i < kRequests; ++i)
            delivered += writeHeld(i, page.c_str()) ? open[i]->BytesWritten : 0;
        const size_t grown = CommittedBytes() - before;
        if (delivered != kRequests * kPage)
            why = std::to_string(delivered) + " bytes reached the server";
        else if (grown > 40 * kPage)
            why = "the process grew by " + std::to_string(grown >> 20) + " MB";
        else
            std::printf("grew by %zu MB for %zu pending pages of 1 MB\n", grown >> 20, kRequests);
    } else if (name == "AFailedWriteIsNoSuccess") {
        auto r = MakeRequest("fail:lost");
        r->FailWrites = true;
        Serve(*r);
        if (shown() != 0)
            why = "a page the server refused counted as shown";
        else if (r->Result == HSE_STATUS_SUCCESS && r->WriteCalls == 0 && r->HeaderCalls == 0)
            why = "nothing was tried";
    } else {
        why = "unknown case " + name;
    }
    auto terminate = Export<BOOL(WINAPI*)(DWORD)>("TerminateExtension");
    if (terminate)
        terminate(HSE_TERM_MUST_UNLOAD);
    if (!why.empty())
        return Fail(why);
    std::printf("PASS\n");
    return 0;
}
