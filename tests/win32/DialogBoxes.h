// Answers the message boxes this process shows, from a thread of its own, and
// records what they said: how tests meet a question the product asks a person.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSeenBox {
    std::string Caption;
    std::string Text;
};

class TBoxAnswerer {
public:
    // Presses the given button (IDYES, IDNO, IDOK) in every box that appears, once it
    // has been on the screen for the given time.
    explicit TBoxAnswerer(int button, DWORD afterMilliseconds = 0)
        : button_(button), after_(afterMilliseconds), thread_([this] { Run(); }) {}
    ~TBoxAnswerer() {
        stop_ = true;
        thread_.join();
    }
    std::vector<TSeenBox> Seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // The most boxes that were on the screen at one time.
    int MostAtOnce() const { return mostAtOnce_; }

private:
    static BOOL CALLBACK Collect(HWND wnd, LPARAM param) {
        DWORD pid = 0;
        GetWindowThreadProcessId(wnd, &pid);
        char cls[32] = {};
        GetClassNameA(wnd, cls, sizeof cls);
        if (pid == GetCurrentProcessId() && std::string(cls) == "#32770" && IsWindowVisible(wnd))
            reinterpret_cast<std::vector<HWND>*>(param)->push_back(wnd);
        return TRUE;
    }
    void Run() {
        std::vector<HWND> answered;
        std::vector<std::pair<HWND, DWORD>> shown; // boxes and when they were first seen
        while (!stop_) {
            std::vector<HWND> boxes;
            EnumWindows(Collect, reinterpret_cast<LPARAM>(&boxes));
            mostAtOnce_ = std::max(mostAtOnce_.load(), static_cast<int>(boxes.size()));
            for (HWND box : boxes) {
                if (std::find(answered.begin(), answered.end(), box) != answered.end())
                    continue;
                auto it = std::find_if(shown.begin(), shown.end(),
                                       [box](const auto& s) { return s.first == box; });
                if (it == shown.end()) {
                    char caption[256] = {}, text[2048] = {};
                    GetWindowTextA(box, caption, sizeof caption);
                    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        seen_.push_back({caption, text});
                    }
                    shown.emplace_back(box, GetTickCount());
                    it = shown.end() - 1;
                }
                if (GetTickCount() - it->second >= after_) {
                    answered.push_back(box);
                    shown.erase(it);
                    PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(button_), 0);
                }
            }
            Sleep(20);
        }
    }

    int button_;
    DWORD after_;
    std::atomic<bool> stop_{false};
    std::atomic<int> mostAtOnce_{0};
    std::mutex mutex_;
    std::vector<TSeenBox> seen_;
    std::thread thread_;
};

// Captures what the process writes to the debugger output: OutputDebugString
// raises DBG_PRINTEXCEPTION_C, which a vectored handler sees first.
class TDebugOutputCapture {
public:
    TDebugOutputCapture() {
        lines().clear();
        handler_ = AddVectoredExceptionHandler(1, Handler);
    }
    ~TDebugOutputCapture() { RemoveVectoredExceptionHandler(handler_); }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> captured;
        return captured;
    }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
        const EXCEPTION_RECORD* r = info->ExceptionRecord;
        if (r->ExceptionCode == 0x40010006 /* DBG_PRINTEXCEPTION_C */ && r->NumberParameters >= 2) {
            const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
            size_t length = static_cast<size_t>(r->ExceptionInformation[0]);
            std::string line(text, length);
            while (!line.empty() && line.back() == '\0')
                line.pop_back();
            lines().push_back(line);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }
    void* handler_;
};
