/*
 * Run as an i386 program under the emulator, with the preload that build.sh
 * puts into every guest: what Wine relies on and the emulator alone gets
 * wrong. Prints one line per failure and ends with 1 if there was one.
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

enum { Threads = 6, Signals = 20 };

static __thread long ownValue;
static volatile sig_atomic_t signalsSeen;

static void onSignal(int signal) {
    (void)signal;
    signalsSeen = signalsSeen + 1;
}

/* Each signal's return reloads the segment registers. */
static void* keepsItsValue(void* argument) {
    const long mine = (long)argument;
    ownValue = mine;
    for (int i = 0; i < Signals; ++i) {
        pthread_kill(pthread_self(), SIGUSR1);
        if (ownValue != mine)
            return (void*)1;
        usleep(500);
    }
    return NULL;
}

static int threadsKeepTheirValues(const char* where) {
    pthread_t threads[Threads];
    int started = 0, wrong = 0;
    for (long i = 0; i < Threads; ++i)
        if (pthread_create(&threads[started], NULL, keepsItsValue, (void*)(i + 100)) == 0)
            ++started;
    wrong += keepsItsValue((void*)7L) != NULL;
    for (int i = 0; i < started; ++i) {
        void* result = NULL;
        pthread_join(threads[i], &result);
        wrong += result != NULL;
    }
    if (started != Threads || wrong)
        printf("FAIL %s: %d of %d threads started, %d saw another thread's data after a signal\n",
               where, started, Threads, wrong);
    return started == Threads && !wrong;
}

/* The child of a fork from a thread starts threads of its own. */
static void* forks(void* unused) {
    (void)unused;
    const pid_t child = fork();
    /* The forking thread's own entry must not go to a thread of the child. */
    if (child == 0)
        _exit(threadsKeepTheirValues("after a fork") ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return (void*)1;
    return NULL;
}

static int forkedChildKeepsTheirValues(void) {
    pthread_t thread;
    void* result = (void*)1;
    if (pthread_create(&thread, NULL, forks, NULL) == 0)
        pthread_join(thread, &result);
    if (result)
        printf("FAIL a child forked from a thread did not keep its threads' data apart\n");
    return !result;
}

static int memoryIsTheMachines(void) {
    unsigned long long kilobytes = 0;
    char line[128];
    FILE* file = fopen("/proc/meminfo", "r");
    while (file && fgets(line, sizeof line, file))
        if (sscanf(line, "MemTotal: %llu kB", &kilobytes) == 1)
            break;
    if (file)
        fclose(file);
    struct sysinfo info;
    if (sysinfo(&info) != 0 || kilobytes == 0) {
        printf("FAIL the memory size cannot be read\n");
        return 0;
    }
    const unsigned long long told = (unsigned long long)info.totalram * info.mem_unit;
    const unsigned long long real = kilobytes * 1024;
    if (told > real || real - told >= info.mem_unit) {
        printf("FAIL sysinfo tells %llu bytes of memory, the machine has %llu\n", told, real);
        return 0;
    }
    return 1;
}

int main(void) {
    signal(SIGUSR1, onSignal);
    int passed = threadsKeepTheirValues("in the program");
    passed &= forkedChildKeepsTheirValues();
    passed &= memoryIsTheMachines();
    if (passed)
        printf("PASS\n");
    return passed ? 0 : 1;
}
