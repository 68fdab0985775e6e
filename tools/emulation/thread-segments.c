/*
 * Preloaded into Wine's 32-bit processes when i386 code runs under a
 * user-mode emulator, beside trap-number.c.
 *
 * The emulator keeps one descriptor table for all threads of a process,
 * where the kernel keeps the thread-local entries per thread. glibc gives
 * every thread the same entry for %gs and Wine every thread the same entry
 * for %fs, each with the thread's own base; under the emulator the last
 * thread to write the entry wins. Any reload of the register, which every
 * signal return does and Wine's signal handlers do, then points the thread
 * at another thread's memory: wrong errno and thread data in Unix code, the
 * wrong thread environment block in Windows code, and soon a crash.
 *
 * So here each thread gets an entry of its own in the local descriptor
 * table, which is per process anyway:
 * - %gs: the main thread moves at start-up, every new thread as it starts;
 * - %fs: Wine falls back to local entries, one per thread, when it finds no
 *   global entry set up and cannot allocate one.
 * Wine's signal handlers load %gs from the thread's environment block, where
 * Wine writes it only after the new thread has registered with the server,
 * which can signal it from then on. Until then the field is 0, and the
 * server's quit signal (the process ends as a thread starts) runs the handler
 * on a null %gs and crashes the process. Wine on a processor has the same
 * window; under the emulator it is far longer. So a Wine thread's block gets
 * its %gs here, as soon as the thread has its own entry.
 * Threads that glibc starts on its own (timers that notify in a thread) are
 * not seen here; Wine starts none. Past 511 threads at once a new thread
 * keeps the shared entry, and a line on the standard error says so.
 *
 * Built for the host too, where it is empty.
 */
#define _GNU_SOURCE
#include <dlfcn.h>

#if defined(__i386__)

#include <asm/ldt.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef long (*SyscallFunction)(long, ...);
typedef int (*CreateFunction)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* Entries 1 to 511 of the local table are ours: Wine starts its own at 512
 * when it finds %gs in the local table. */
enum { FirstGsEntry = 1, GsEntryEnd = 512 };

/* The thread id that holds each entry; an entry whose thread has ended is
 * free again. */
static int gsEntryOwner[GsEntryEnd];
/* Written once at start-up, before any thread: the global %gs selector
 * glibc set up, and the functions wrapped here. */
static unsigned short libcGsSelector;
static SyscallFunction nextSyscall;
static CreateFunction nextPthreadCreate;
/* Creating a thread lends the global entry to its creator for a moment. */
static pthread_mutex_t creatingThread = PTHREAD_MUTEX_INITIALIZER;

/* Also before the constructor has run, should anything call in that early. */
static SyscallFunction syscallFunction(void) {
    return nextSyscall ? nextSyscall : (SyscallFunction)dlsym(RTLD_NEXT, "syscall");
}

static long realSyscall(long number, long first, long second, long third) {
    SyscallFunction next = syscallFunction();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(number, first, second, third);
}

/* Wine allocates its global %fs entry through syscall(); refusing it makes
 * Wine use a local entry per thread. */
long syscall(long number, ...) {
    va_list list;
    va_start(list, number);
    long args[6];
    for (int i = 0; i < 6; ++i)
        args[i] = va_arg(list, long);
    va_end(list);
    if (number == SYS_set_thread_area) {
        errno = ENOSYS;
        return -1;
    }
    SyscallFunction next = syscallFunction();
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(number, args[0], args[1], args[2], args[3], args[4], args[5]);
}

static unsigned short readGs(void) {
    unsigned short selector;
    __asm__ volatile("movw %%gs,%0" : "=r"(selector));
    return selector;
}

static void loadGs(unsigned short selector) {
    __asm__ volatile("movw %w0,%%gs" : : "r"(selector));
}

/* glibc's thread block starts with a pointer to itself. */
static unsigned threadBlock(void) {
    unsigned address;
    __asm__ volatile("movl %%gs:0,%0" : "=r"(address));
    return address;
}

static int isLocalSelector(unsigned short selector) {
    return (selector & 4) != 0;
}

static struct user_desc dataSegment(unsigned entry, unsigned base) {
    struct user_desc segment = {0};
    segment.entry_number = entry;
    segment.base_addr = base;
    segment.limit = 0xfffff;
    segment.seg_32bit = 1;
    segment.limit_in_pages = 1;
    segment.useable = 1;
    return segment;
}

static int threadHasEnded(int tid) {
    return realSyscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH;
}

static void sayEntriesRanOut(void) {
    static const char line[] =
        "thread-segments: no free descriptor entry; a thread keeps the shared one\n";
    static int said;
    if (!__atomic_exchange_n(&said, 1, __ATOMIC_ACQ_REL))
        realSyscall(SYS_write, 2, (long)line, sizeof line - 1);
}

/* Without a free entry the thread keeps the shared one, as before. */
static void moveGsToOwnEntry(void) {
    unsigned base = threadBlock();
    int self = (int)realSyscall(SYS_gettid, 0, 0, 0);
    for (int entry = FirstGsEntry; entry < GsEntryEnd; ++entry) {
        int owner = __atomic_load_n(&gsEntryOwner[entry], __ATOMIC_ACQUIRE);
        if (owner && !threadHasEnded(owner))
            continue;
        if (!__atomic_compare_exchange_n(&gsEntryOwner[entry], &owner, self, 0, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        struct user_desc segment = dataSegment(entry, base);
        if (realSyscall(SYS_modify_ldt, 0x11, (long)&segment, sizeof segment) != 0) {
            __atomic_store_n(&gsEntryOwner[entry], 0, __ATOMIC_RELEASE);
            return;
        }
        loadGs((unsigned short)((entry << 3) | 7));
        return;
    }
    sayEntriesRanOut();
}

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
    sigset_t creatorMask;
    /* The %gs field of a Wine thread's environment block, or null. */
    unsigned* wineGs;
};

/* Where the block keeps %gs for the signal handlers (fixed in Wine's ABI),
 * and where it points to itself. */
enum { TebSelfOffset = 0x18, TebGsOffset = 0x1d8 };

/* Wine's ntdll starts its threads with their environment block as argument. */
static unsigned* wineThreadGsField(void* (*routine)(void*), void* argument) {
    Dl_info info;
    if (!argument || !dladdr((void*)routine, &info) || !info.dli_fname)
        return NULL;
    const char* slash = strrchr(info.dli_fname, '/');
    if (strcmp(slash ? slash + 1 : info.dli_fname, "ntdll.so") != 0)
        return NULL;
    char* block = argument;
    if (*(void**)(block + TebSelfOffset) != block)
        return NULL;
    return (unsigned*)(block + TebGsOffset);
}

/* Runs with the program's signals blocked until %gs is the thread's own
 * (glibc keeps two of its own, for cancelling and set-id calls, open). */
static void* startOnOwnEntry(void* pointer) {
    struct ThreadStart start = *(struct ThreadStart*)pointer;
    free(pointer);
    moveGsToOwnEntry();
    if (start.wineGs)
        *start.wineGs = readGs();
    pthread_sigmask(SIG_SETMASK, &start.creatorMask, NULL);
    return start.routine(start.argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* argument) {
    if (!nextPthreadCreate)
        return EAGAIN;
    if (!libcGsSelector)
        return nextPthreadCreate(thread, attributes, routine, argument);
    const unsigned short ownGs = readGs();
    const int ownEntry = isLocalSelector(ownGs);

    /* glibc tells the new thread which entry to write from the creator's %gs,
     * so the creator holds the global one, pointed at itself, for the call.
     * No signal of the program may reload it meanwhile, nor reach the new
     * thread before it has moved. A creator that never got an entry of its
     * own is on the global one already. Signals are blocked first: Wine ends
     * a thread from its quit signal, and one ended inside malloc() or
     * dladdr() would leave their locks held for the rest of the process. */
    sigset_t all, creatorMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &creatorMask);
    struct ThreadStart* start = malloc(sizeof *start);
    if (!start) {
        pthread_sigmask(SIG_SETMASK, &creatorMask, NULL);
        return EAGAIN;
    }
    start->routine = routine;
    start->argument = argument;
    start->creatorMask = creatorMask;
    start->wineGs = wineThreadGsField(routine, argument);
    pthread_mutex_lock(&creatingThread);
    struct user_desc segment = dataSegment(libcGsSelector >> 3, threadBlock());
    int result = EAGAIN;
    if (!ownEntry) {
        result = nextPthreadCreate(thread, attributes, startOnOwnEntry, start);
    } else if (realSyscall(SYS_set_thread_area, (long)&segment, 0, 0) == 0) {
        loadGs(libcGsSelector);
        result = nextPthreadCreate(thread, attributes, startOnOwnEntry, start);
        loadGs(ownGs);
    }
    pthread_mutex_unlock(&creatingThread);
    if (result != 0)
        free(start);
    pthread_sigmask(SIG_SETMASK, &creatorMask, NULL);
    return result;
}

/* A forked child has one thread, the one that forked: it keeps its entry,
 * and the entries of the parent's other threads are free in the child. */
static void beforeFork(void) {
    pthread_mutex_lock(&creatingThread);
}

static void afterForkInParent(void) {
    pthread_mutex_unlock(&creatingThread);
}

static void afterForkInChild(void) {
    pthread_mutex_init(&creatingThread, NULL);
    const unsigned short gs = readGs();
    const int self = (int)realSyscall(SYS_gettid, 0, 0, 0);
    for (int entry = FirstGsEntry; entry < GsEntryEnd; ++entry)
        gsEntryOwner[entry] = 0;
    if (isLocalSelector(gs) && (gs >> 3) < GsEntryEnd)
        gsEntryOwner[gs >> 3] = self;
}

__attribute__((constructor)) static void moveToOwnEntries(void) {
    nextSyscall = (SyscallFunction)dlsym(RTLD_NEXT, "syscall");
    nextPthreadCreate = (CreateFunction)dlsym(RTLD_NEXT, "pthread_create");
    /* Wine's loader leaves %fs on a global entry; Wine keeps using one it
     * finds there. */
    __asm__ volatile("movw %w0,%%fs" : : "r"(0));
    unsigned short gs = readGs();
    if (gs && !isLocalSelector(gs)) {
        libcGsSelector = gs;
        moveGsToOwnEntry();
        pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    }
}

#endif
