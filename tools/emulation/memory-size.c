/*
 * Preloaded into Wine's 32-bit processes when i386 code runs under a
 * user-mode emulator, beside trap-number.c.
 *
 * The emulator copies the host's memory sizes into the guest's 32-bit
 * sysinfo fields in bytes, cutting off what lies above 4 GB, where the
 * kernel would count in larger units. Wine takes the machine's memory size
 * from there and the free memory from /proc/meminfo, and so told a program on
 * a 24 GB machine that it had 3.5 GB, of which 22 GB were free. This counts
 * in pages when the sizes do not fit, as the kernel does.
 *
 * Built for the host too, where it is empty.
 */
#define _GNU_SOURCE
#include <dlfcn.h>

#if defined(__i386__)

#include <stdint.h>
#include <stdio.h>
#include <sys/sysinfo.h>

typedef int (*SysinfoFunction)(struct sysinfo*);

struct MemorySizes {
    uint64_t total, free, shared, buffers, swapTotal, swapFree;
};

/* Sizes in bytes from the host's own account; false if it cannot be read. */
static int readMemorySizes(struct MemorySizes* sizes) {
    FILE* file = fopen("/proc/meminfo", "r");
    if (!file)
        return 0;
    int found = 0;
    char line[128];
    while (fgets(line, sizeof line, file)) {
        unsigned long long kilobytes;
        if (sscanf(line, "MemTotal: %llu kB", &kilobytes) == 1) {
            sizes->total = kilobytes * 1024;
            found = 1;
        } else if (sscanf(line, "MemFree: %llu kB", &kilobytes) == 1)
            sizes->free = kilobytes * 1024;
        else if (sscanf(line, "Shmem: %llu kB", &kilobytes) == 1)
            sizes->shared = kilobytes * 1024;
        else if (sscanf(line, "Buffers: %llu kB", &kilobytes) == 1)
            sizes->buffers = kilobytes * 1024;
        else if (sscanf(line, "SwapTotal: %llu kB", &kilobytes) == 1)
            sizes->swapTotal = kilobytes * 1024;
        else if (sscanf(line, "SwapFree: %llu kB", &kilobytes) == 1)
            sizes->swapFree = kilobytes * 1024;
    }
    fclose(file);
    return found;
}

int sysinfo(struct sysinfo* info) {
    SysinfoFunction next = (SysinfoFunction)dlsym(RTLD_NEXT, "sysinfo");
    if (!next)
        return -1;
    int result = next(info);
    struct MemorySizes sizes = {0};
    if (result != 0 || info->mem_unit != 1 || !readMemorySizes(&sizes))
        return result;
    if (sizes.total + sizes.swapTotal <= UINT32_MAX)
        return result;
    const unsigned unit = 4096;
    info->mem_unit = unit;
    info->totalram = (unsigned long)(sizes.total / unit);
    info->freeram = (unsigned long)(sizes.free / unit);
    info->sharedram = (unsigned long)(sizes.shared / unit);
    info->bufferram = (unsigned long)(sizes.buffers / unit);
    info->totalswap = (unsigned long)(sizes.swapTotal / unit);
    info->freeswap = (unsigned long)(sizes.swapFree / unit);
    info->totalhigh = 0;
    info->freehigh = 0;
    return result;
}

#endif
