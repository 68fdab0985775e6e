/*
 * Drives TTimer ticks from a hidden message-only window. Every setter funnels into UpdateTimer,
 * which stops any running system timer. It starts a new one only when the timer is enabled, has a
 * non-zero interval and has a handler. The window is created on the first start. Its user data
 * points back at the TTimer, so the window procedure can find the timer when WM_TIMER arrives.
 */
#include "framework/ExtCtrls.h"

#include "framework/Runtime.h"

#include "framework/SysUtils.h"

namespace {
constexpr UINT_PTR kTimerId = 1;
const char kTimerWindowClass[] = "LumaroTimerWindow";
} // namespace

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

TTimer::~TTimer() {
    // Clearing enabled_ first makes UpdateTimer only kill a running timer, not start it again.
    enabled_ = false;
    UpdateTimer();
}

void TTimer::SetEnabled(bool enabled) {
    if (enabled != enabled_) {
        enabled_ = enabled;
        UpdateTimer();
    }
}

void TTimer::SetInterval(unsigned interval) {
    if (interval != interval_) {
        interval_ = interval;
        UpdateTimer();
    }
}

void TTimer::SetOnTimer(TNotifyEvent handler) {
    onTimer_ = std::move(handler);
    // There is no change check here. Assigning a handler can start the timer, and an empty one
    // stops it, because UpdateTimer requires a handler.
    UpdateTimer();
}

void TTimer::Timer() {
    if (enabled_ && onTimer_)
        onTimer_(this);
}

void TTimer::UpdateTimer() {
    if (running_) {
        KillTimer(window_.Get(), kTimerId);
        running_ = false;
    }
    if (!enabled_ || interval_ == 0 || !onTimer_)
        return;
    if (!window_) {
        HINSTANCE instance = GetModuleHandleA(nullptr);
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof(wc);
        // The class is registered only when the lookup finds it missing, so later timers reuse it.
        if (!GetClassInfoExA(instance, kTimerWindowClass, &wc)) {
            wc = WNDCLASSEXA{};
            wc.cbSize = sizeof(wc);
            wc.lpfnWndProc = TimerWndProc;
            // The timer procedure's catch is a handler of last resort.
            RegisterGuardRoutine(reinterpret_cast<const void*>(&TimerWndProc),
                                 TGuardKind::Application);
            wc.hInstance = instance;
            wc.lpszClassName = kTimerWindowClass;
            RegisterClassExA(&wc);
        }
        window_.Reset(CreateWindowExA(0, kTimerWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                      nullptr, instance, nullptr));
        if (!window_)
            throw Exception("Cannot create the timer's window");
        // TimerWndProc reads this pointer back on each tick to reach the timer.
        SetWindowLongPtrA(window_.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    if (!SetTimer(window_.Get(), kTimerId, interval_, nullptr))
        throw Exception("Not enough timers available");
    running_ = true;
}

LRESULT CALLBACK TTimer::TimerWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_TIMER) {
        if (auto* timer = reinterpret_cast<TTimer*>(GetWindowLongPtrA(wnd, GWLP_USERDATA))) {
            // An exception from the handler is caught and passed to ApplicationHandleException, so
            // it does not unwind through the system's message dispatch.
            TDispatchScope scope;
            try {
                timer->Timer();
            } catch (...) {
                ApplicationHandleException(timer);
            }
        }
        return 0;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}
