/*
 * Preloaded into Wine's 32-bit processes when i386 code runs under a
 * user-mode emulator. The emulator delivers a fault's signal with the
 * processor's trap number left at -1; Wine tells faults apart by that
 * number and would turn every access violation, breakpoint and division by
 * zero into an illegal instruction, and never let its own memory manager see
 * a page fault. This sets the number from the signal and its code, as the
 * processor would have, and then calls the handler that was installed.
 *
 * Built for the host too, where it is empty, so that native programs that
 * inherit the preload find a library of their own class.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>

#if defined(__i386__)

enum {
    TrapDivide = 0,
    TrapSingleStep = 1,
    TrapBreakpoint = 3,
    TrapInvalidOpcode = 6,
    TrapProtection = 13,
    TrapPageFault = 14,
    TrapFloatingPoint = 16,
    TrapAlignment = 17,
};

typedef void (*SignalAction)(int, siginfo_t*, void*);
typedef int (*SigactionFunction)(int, const struct sigaction*, struct sigaction*);

/* One slot a fault signal: written when the handler is installed, which Wine
 * does once at start-up, before any fault. */
static volatile SignalAction installedActions[_NSIG];

static int trapFor(int signal, const siginfo_t* info) {
    switch (signal) {
    case SIGSEGV:
        /* A protection fault (a privileged instruction, an interrupt the
         * program may not raise) comes without an address. */
        return info->si_code == SI_KERNEL ? TrapProtection : TrapPageFault;
    case SIGILL:
        return TrapInvalidOpcode;
    case SIGFPE:
        return info->si_code == FPE_INTDIV ? TrapDivide : TrapFloatingPoint;
    case SIGTRAP:
        return info->si_code == TRAP_TRACE ? TrapSingleStep : TrapBreakpoint;
    case SIGBUS:
        return TrapAlignment;
    default:
        return -1;
    }
}

static void restoreTrapNumber(int signal, siginfo_t* info, void* context) {
    ucontext_t* user = (ucontext_t*)context;
    if (user->uc_mcontext.gregs[REG_TRAPNO] == -1)
        user->uc_mcontext.gregs[REG_TRAPNO] = trapFor(signal, info);
    SignalAction action = installedActions[signal];
    if (action)
        action(signal, info, context);
}

static int isFaultSignal(int signal) {
    return signal == SIGSEGV || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP ||
           signal == SIGBUS;
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
    SigactionFunction real = (SigactionFunction)dlsym(RTLD_NEXT, "sigaction");
    if (!real)
        return -1;
    if (!action || !isFaultSignal(signal) || !(action->sa_flags & SA_SIGINFO) ||
        action->sa_sigaction == restoreTrapNumber)
        return real(signal, action, previous);
    struct sigaction wrapped = *action;
    wrapped.sa_sigaction = restoreTrapNumber;
    SignalAction before = installedActions[signal];
    installedActions[signal] = action->sa_sigaction;
    int result = real(signal, &wrapped, previous);
    if (result != 0)
        installedActions[signal] = before;
    else if (previous && previous->sa_sigaction == restoreTrapNumber)
        previous->sa_sigaction = before;
    return result;
}

#endif
