// The mail ways of the library driven from the command line, for the tests
// that talk to real servers on this machine:
//   MailScenario smtp <settings file> [<attachment> <display name>]...
//   MailScenario mx <address> <server>[,<server>...] <port> <total time-out ms>
//   MailScenario mx-system <address>
//   MailScenario smtp-bench <runs> <settings file> [<attachment> <display name>]...
//   MailScenario mx-bench <runs> <address> <server> <port>
//   MailScenario step <settings file> [<attachment> <display name>]...
//     The whole e-mail step with its events: Method (the mail method),
//     Execute=0 (the event before clears its flag), RetryPort (the failure
//     event asks once for a retry, with this port in the options).
// The settings file holds "Key=value" lines: Direct, Sender, Host, Port,
// Login, Password, Recipients, Subject, Record (1: print the progress), and Body (the rest of the
// file after a line "Body:"). Prints "delivered 1"/"delivered 0" or the host, then the last
// internal warning as "warning <code> <text>".
#include "report/config/VantorLogOptions.h"
#include "report/delivery/MailDelivery.h"
#include "report/delivery/SmtpClient.h"
#include "report/intercept/InternalErrorLog.h"

#include "framework/WinHandles.h"
#include "tests/win32/SettingsFile.h"

#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the step the given number of times and prints the median in ms.
template <class TStep> void PrintMedian(const char* what, int runs, TStep step) {
    std::vector<double> times;
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    for (int i = 0; i < runs; ++i) {
        QueryPerformanceCounter(&start);
        if (!step()) {
            std::printf("%s: run %d failed\n", what, i);
            return;
        }
        QueryPerformanceCounter(&end);
        times.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                        static_cast<double>(frequency.QuadPart));
    }
    std::sort(times.begin(), times.end());
    std::printf("%s: median %.1f ms over %d runs\n", what, times[times.size() / 2], runs);
}

// The progress dialog's status line, its bar and its close message, each
// printed as it arrives.
LRESULT CALLBACK RecordingProc(HWND wnd, UINT message, WPARAM w, LPARAM l) {
    const auto original = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(wnd, GWLP_USERDATA));
    if (message == WM_SETTEXT)
        std::printf("status %s\n", reinterpret_cast<const char*>(l));
    else if (message == PBM_SETPOS)
        std::printf("position %d\n", static_cast<int>(w));
    else if (message == WM_USER + 1234)
        std::printf("close\n");
    return original ? CallWindowProcA(original, wnd, message, w, l)
                    : DefWindowProcA(wnd, message, w, l);
}

HWND RecordingDialog() {
    HWND dialog = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 200, 50, nullptr, nullptr,
                                  nullptr, nullptr);
    for (HWND window : {dialog,
                        CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 0, 100, 10, dialog,
                                        reinterpret_cast<HMENU>(100), nullptr, nullptr),
                        CreateWindowExA(0, "STATIC", "", WS_CHILD, 0, 20, 100, 10, dialog,
                                        reinterpret_cast<HMENU>(101), nullptr, nullptr)})
        SetWindowLongPtrA(
            window, GWLP_USERDATA,
            SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&RecordingProc)));
    return dialog;
}

void PrintWarning() {
    std::printf("warning %d %s\n", static_cast<int>(LastWarningCode()),
                LastWarningMessage().c_str());
}

bool ReadSettings(const char* path, TSmtpDelivery& delivery,
                  std::map<std::string, std::string>* others = nullptr) {
    TSettings settings;
    if (!ReadSettings(path, settings))
        return false;
    delivery.Body = settings.Body;
    for (const auto& [key, value] : settings.Lines) {
        if (key == "Direct")
            delivery.Direct = value == "1";
        else if (key == "Sender")
            delivery.Sender = value;
        else if (key == "Host")
            delivery.Host = value;
        else if (key == "Port")
            delivery.Port = static_cast<uint16_t>(std::atoi(value.c_str()));
        else if (key == "Login")
            delivery.Login = value;
        else if (key == "Password")
            delivery.Password = value;
        else if (key == "Recipients")
            delivery.Recipients = value;
        else if (key == "Subject")
            delivery.Subject = value;
        else if (others)
            (*others)[key] = value;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: MailScenario smtp|mx|mx-system ...\n");
        return 2;
    }
    StartSocketService();
    const std::string command = argv[1];
    if (command == "smtp") {
        TSmtpDelivery delivery;
        std::map<std::string, std::string> others;
        if (!ReadSettings(argv[2], delivery, &others)) {
            std::fprintf(stderr, "no settings file %s\n", argv[2]);
            return 2;
        }
        for (int i = 3; i + 1 < argc; i += 2)
            delivery.Attachments.push_back({argv[i], argv[i + 1]});
        // Record=1: a window that stands for the progress dialog prints what
        // the delivery tells it.
        const TWindowHandle recorder(others["Record"] == "1" ? RecordingDialog() : nullptr);
        TSendProgress progress(recorder.Get());
        const bool delivered = DeliverBySmtp(delivery, progress);
        std::printf("delivered %d\n", delivered ? 1 : 0);
        PrintWarning();
    } else if (command == "smtp-bench" && argc >= 4) {
        TSmtpDelivery delivery;
        if (!ReadSettings(argv[3], delivery))
            return 2;
        for (int i = 4; i + 1 < argc; i += 2)
            delivery.Attachments.push_back({argv[i], argv[i + 1]});
        PrintMedian("one report to two recipients", std::atoi(argv[2]), [&] {
            TSendProgress progress;
            return DeliverBySmtp(delivery, progress);
        });
    } else if (command == "mx-bench" && argc == 6) {
        const std::vector<std::string> servers = {argv[4]};
        PrintMedian("one mail-exchanger lookup", std::atoi(argv[2]), [&] {
            return !ResolveMXThrough(argv[3], servers, static_cast<uint16_t>(std::atoi(argv[5])),
                                     30000)
                        .empty();
        });
    } else if (command == "step") {
        TSmtpDelivery delivery;
        std::map<std::string, std::string> others;
        if (!ReadSettings(argv[2], delivery, &others))
            return 2;
        TVantorModuleOptions options("C:\\app\\MailScenario.exe", false);
        options.SetMailMethod(static_cast<TMailMethod>(std::atoi(others["Method"].c_str())));
        options.SetMailSender(delivery.Sender);
        options.SetMailServer(delivery.Host);
        options.SetMailPort(static_cast<int16_t>(delivery.Port));
        options.SetMailLogin(delivery.Login);
        options.SetMailPassword(delivery.Password);
        options.SetMailRecipients(delivery.Recipients);
        options.SetMailSubject(delivery.Subject);
        options.SetMailBody(delivery.Body);
        options.SetLogInMailBody(others["LogInMailBody"] == "1");
        TMailStep step;
        step.Options = &options;
        step.SendText = "the report to send";
        step.ReportText = "this report";
        for (int i = 3; i + 1 < argc; i += 2)
            step.Attachments.push_back({argv[i], argv[i + 1]});
        TMailEvents events;
        events.Before = [&](bool& execute) {
            std::printf("event before %d\n", execute ? 1 : 0);
            if (others["Execute"] == "0")
                execute = false;
        };
        bool retried = false;
        events.Failed = [&](bool& retry) {
            std::printf("event failed\n");
            if (!others["RetryPort"].empty() && !retried) {
                options.SetMailPort(static_cast<int16_t>(std::atoi(others["RetryPort"].c_str())));
                retry = retried = true;
            }
        };
        events.After = [](bool& sent) { std::printf("event after %d\n", sent ? 1 : 0); };
        std::printf("delivered %d\n", SendByEmail(step, events) ? 1 : 0);
        PrintWarning();
    } else if (command == "mx" && argc == 6) {
        // Servers separated by ",".
        std::vector<std::string> servers;
        std::stringstream list(argv[3]);
        for (std::string server; std::getline(list, server, ',');)
            servers.push_back(server);
        try {
            std::printf("host %s\n", ResolveMXThrough(argv[2], servers,
                                                      static_cast<uint16_t>(std::atoi(argv[4])),
                                                      static_cast<uint32_t>(std::atoi(argv[5])))
                                         .c_str());
        } catch (const EVantorSocketError& e) {
            std::printf("error %s\n", e.what());
        }
    } else if (command == "mx-system") {
        for (const std::string& server : GetDNSServers())
            std::printf("server %s\n", server.c_str());
        try {
            std::printf("host %s\n", ResolveMX(argv[2], 30000).c_str());
        } catch (const EVantorSocketError& e) {
            std::printf("error %s\n", e.what());
        }
    } else {
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        return 2;
    }
    std::fflush(stdout);
    StopSocketService();
    return 0;
}
