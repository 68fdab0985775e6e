// The web step of the library driven from the command line, for the tests
// that talk to real servers on this machine:
//   WebScenario web <settings file> [<attachment>]...
//   WebScenario web-bench <runs> <settings file> [<attachment>]...
//   WebScenario trust add|remove|has <certificate file (DER)>
// The settings file holds "Key=value" lines: Method (1 HTTP, 2 HTTPS, 3 FTP),
// Url, Port, Login, Password, TimestampCopies (0/1), Field (name=value, as
// many as wanted: the form's fields before the event), Before (0: the handler
// clears the flag), RetryUrl and RetryPort (the failure handler asks once for
// a retry with these options), EventField (name=value: the fields event adds
// it), EventRename (old=new: the fields event renames), Progress (1: a probe
// window stands in for the progress dialog). Display names are the files'
// names, stamped with 2026-12-12 14:05:09 under TimestampCopies.
// Prints the events as they come, "delivered 1"/"delivered 0" and the last
// internal warning as "warning <code> <text>".
#include "report/delivery/WebDelivery.h"

#include "report/config/VantorLogOptions.h"
#include "report/intercept/InternalErrorLog.h"
#include "report/intercept/WorkingFiles.h"

#include <windows.h>

#include <commctrl.h>
#include <wincrypt.h>

#include "tests/win32/SettingsFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const UINT kCloseMessage = WM_USER + 1234;

std::pair<std::string, std::string> SplitPair(const std::string& text) {
    const size_t equals = text.find('=');
    return {text.substr(0, equals), equals == std::string::npos ? "" : text.substr(equals + 1)};
}

void Apply(const TSettings& settings, TVantorModuleOptions& options) {
    options.SetWebMethod(static_cast<TWebMethod>(std::atoi(settings.Get("Method", "1").c_str())));
    options.SetWebAddress(settings.Get("Url"));
    options.SetWebServerPort(static_cast<uint32_t>(std::atoll(settings.Get("Port", "0").c_str())));
    options.SetWebServerLogin(settings.Get("Login"));
    options.SetWebServerPassword(settings.Get("Password"));
    uint16_t flags = options.SendFlags() & ~sfTimestampCopies;
    if (settings.Get("TimestampCopies") == "1")
        flags |= sfTimestampCopies;
    options.SetSendFlags(flags);
}

// Stands in for the send progress dialog: the status item, the progress bar
// and the dialog itself write down what reaches them.
LRESULT CALLBACK ProbeProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SETTEXT && GetDlgCtrlID(window) == 100)
        std::printf("status %s\n", reinterpret_cast<const char*>(lParam));
    else if (message == PBM_SETPOS)
        std::printf("position %u\n", static_cast<unsigned>(wParam));
    else if (message == kCloseMessage)
        std::printf("close\n");
    return DefWindowProcA(window, message, wParam, lParam);
}

HWND MakeProbeDialog() {
    WNDCLASSA probe{};
    probe.lpfnWndProc = ProbeProc;
    probe.hInstance = GetModuleHandleA(nullptr);
    probe.lpszClassName = "WebScenarioProbe";
    RegisterClassA(&probe);
    HWND dialog = CreateWindowA("WebScenarioProbe", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                probe.hInstance, nullptr);
    for (int item : {100, 101})
        CreateWindowA("WebScenarioProbe", "", WS_CHILD, 0, 0, 1, 1, dialog,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(item)), probe.hInstance,
                      nullptr);
    return dialog;
}

struct TScenario {
    TSettings Settings;
    TVantorModuleOptions Options{"WebScenario.exe", false};
    TWebStep Step;
    TWebEvents Events;
    int Retries = 0;

    bool Prepare(const char* settingsFile, int argc, char** argv, int first) {
        if (!ReadSettings(settingsFile, Settings))
            return false;
        Apply(Settings, Options);
        TWorkingFilesContext context;
        context.Options = &Options;
        context.StartTime = {2026, 12, 12, 14, 5, 9};
        for (int i = first; i < argc; ++i)
            Step.Attachments.push_back({argv[i], TimestampedName(argv[i], context)});
        // A field without "=" is a name without a value: it is not posted.
        for (const std::string& field : Settings.All("Field")) {
            const auto pair = SplitPair(field);
            Step.Fields.Names.push_back(pair.first);
            if (field.find('=') != std::string::npos)
                Step.Fields.Values.push_back(pair.second);
        }
        Step.Options = &Options;
        return true;
    }

    void Narrate() {
        Events.Before = [this](bool& execute) {
            std::printf("event before\n");
            if (Settings.Get("Before") == "0")
                execute = false;
        };
        Events.Failed = [this](bool& retry) {
            std::printf("event failed %d %s\n", static_cast<int>(LastWarningCode()),
                        LastWarningMessage().c_str());
            const std::string url = Settings.Get("RetryUrl"), port = Settings.Get("RetryPort");
            if (Retries == 0 && (!url.empty() || !port.empty())) {
                ++Retries;
                if (!url.empty())
                    Options.SetWebAddress(url);
                if (!port.empty())
                    Options.SetWebServerPort(static_cast<uint32_t>(std::atoll(port.c_str())));
                retry = true;
            }
        };
        Events.After = [](bool& sent) { std::printf("event after %d\n", sent ? 1 : 0); };
        Events.Fields = [this](TStringList& names, TStringList& values) {
            std::printf("event fields %d\n", names.Count());
            for (const std::string& rename : Settings.All("EventRename")) {
                const auto pair = SplitPair(rename);
                for (int i = 0; i < names.Count(); ++i)
                    if (names[i] == pair.first)
                        names.Put(i, pair.second);
            }
            for (const std::string& field : Settings.All("EventField")) {
                const auto pair = SplitPair(field);
                names.Add(pair.first);
                values.Add(pair.second);
            }
        };
    }
};

// The registry key under which the machine's Root store keeps a certificate.
std::string RootKeyOf(PCCERT_CONTEXT certificate) {
    BYTE hash[20] = {};
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &size))
        return std::string();
    std::string key = "Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\";
    char digits[3];
    for (DWORD i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", hash[i]);
        key += digits;
    }
    return key;
}

// The test's certificate authority in the prefix's Root store of the machine.
// Wine keeps that store in the registry, from which removing it takes the
// key: deleting through the store leaves it there.
int Trust(const std::string& action, const char* file) {
    std::ifstream in(file, std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                     static_cast<DWORD>(der.size()));
    if (!certificate) {
        std::printf("no certificate in %s\n", file);
        return 1;
    }
    const std::string key = RootKeyOf(certificate);
    bool ok = !key.empty();
    if (action == "add") {
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
        ok = ok && store &&
             CertAddCertificateContextToStore(store, certificate, CERT_STORE_ADD_REPLACE_EXISTING,
                                              nullptr);
        if (store)
            CertCloseStore(store, 0);
    } else if (action == "remove") {
        const LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, key.c_str());
        ok = ok && (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND);
    } else if (action == "has") {
        HKEY opened = nullptr;
        const bool present =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened) == ERROR_SUCCESS;
        if (opened)
            RegCloseKey(opened);
        std::printf("%s\n", present ? "present" : "absent");
    }
    CertFreeCertificateContext(certificate);
    std::printf("trust %s %s\n", action.c_str(), ok ? "done" : "failed");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: WebScenario web|web-bench|trust ...\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command == "web") {
        TScenario scenario;
        if (!scenario.Prepare(argv[2], argc, argv, 3)) {
            std::fprintf(stderr, "no settings file %s\n", argv[2]);
            return 2;
        }
        scenario.Narrate();
        TSendProgress progress(scenario.Settings.Get("Progress") == "1" ? MakeProbeDialog()
                                                                        : nullptr);
        scenario.Step.Progress = &progress;
        const bool delivered = SendByWeb(scenario.Step, scenario.Events);
        std::printf("delivered %d\n", delivered ? 1 : 0);
        std::printf("warning %d %s\n", static_cast<int>(LastWarningCode()),
                    LastWarningMessage().c_str());
    } else if (command == "web-bench" && argc >= 4) {
        TScenario scenario;
        if (!scenario.Prepare(argv[3], argc, argv, 4))
            return 2;
        const int runs = std::atoi(argv[2]);
        std::vector<double> times;
        LARGE_INTEGER frequency, start, end;
        QueryPerformanceFrequency(&frequency);
        for (int i = 0; i < runs; ++i) {
            QueryPerformanceCounter(&start);
            if (!SendByWeb(scenario.Step, scenario.Events)) {
                std::printf("run %d failed: %s\n", i, LastWarningMessage().c_str());
                return 1;
            }
            QueryPerformanceCounter(&end);
            times.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) /
                            static_cast<double>(frequency.QuadPart));
        }
        std::sort(times.begin(), times.end());
        std::printf("one 1 MB report over HTTP: median %.1f ms over %d runs (fastest %.1f, "
                    "slowest %.1f)\n",
                    times[times.size() / 2], runs, times.front(), times.back());
    } else if (command == "trust" && argc == 4) {
        return Trust(argv[2], argv[3]);
    } else {
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
