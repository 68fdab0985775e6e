// The threads the library tracks: one record per thread the program created
// while the library ran, plus the main thread. A report copies the list; the
// thread hooks (ThreadTracking) fill it. Win32.
#pragma once

#include "framework/Threads.h"
#include "framework/WinHandles.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// Priority of an entry whose thread's priority was not read yet.
constexpr int32_t kPriorityNotRead = INT32_MIN; // 0x80000000
// What an entry's own handle may do: suspend, read the context, query, wait.
constexpr DWORD kTrackedThreadAccess =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;

struct TVantorThreadEntry {
    uint32_t ThreadID = 0;
    // The entry's own duplicate: the creator's handle may be closed and its
    // value reused. Shared by the master entry and its copies.
    std::shared_ptr<TKernelHandle> Handle;
    uint32_t CreatorThreadID = 0; // the thread that resumed (started) it
    int32_t Priority = kPriorityNotRead;
    TThread* ThreadObject = nullptr;               // the runtime thread object running in it
    uint32_t StackTop = 0;                         // recorded when the thread starts running
    void* ReplacedExecute = nullptr;               // the class's Execute before the library's
    TThreadFunc RuntimeThreadFunc = nullptr;       // BeginThread threads: their function
    LPTHREAD_START_ROUTINE StartAddress = nullptr; // other threads: their start routine
    void* Parameter = nullptr;                     // the argument of either
    // The creator's stack when it resumed the thread (at most kMaxStackScan bytes).
    std::shared_ptr<const std::vector<uint8_t>> CreationStack;

    HANDLE ThreadHandle() const { return Handle ? Handle->Get() : nullptr; }
};

// The program's main thread (as StartThreadList recorded it).
bool IsMainThread(const TVantorThreadEntry& entry);
// The main thread and every thread that runs a runtime thread object.
bool IsRuntimeThread(const TVantorThreadEntry& entry);

// A duplicate of a thread handle with kTrackedThreadAccess; null on failure.
std::shared_ptr<TKernelHandle> DuplicateThreadHandle(HANDLE thread);

// A list of thread entries guarded by a read-write lock. Clear, Prune,
// DeleteCurrent, Snapshot, Open and Close take the lock themselves; the other
// members expect the caller to hold it (reading for lookups, writing for changes).
// Entry references stay valid only while the lock is held.
class TVantorThreadsList {
public:
    explicit TVantorThreadsList(TReadWriteLock& lock) : lock_(lock) {}
    TVantorThreadsList(const TVantorThreadsList&) = delete;
    TVantorThreadsList& operator=(const TVantorThreadsList&) = delete;

    void BeginRead() const { lock_.BeginRead(); }
    void EndRead() const { lock_.EndRead(); }
    void BeginWrite() { lock_.BeginWrite(); }
    void EndWrite() { lock_.EndWrite(); }
    TReadWriteLock& Lock() const { return lock_; }

    // A closed list keeps nothing: what the hooks meet then passes through.
    bool IsOpen() const { return open_; }
    // Empties the list, then holds first (if given) and is open.
    void Open(TVantorThreadEntry first);
    // Empties and closes the list.
    void Close();

    void Clear();
    // Removes the entry of every thread that has ended or whose handle fails.
    void Prune();
    // Removes the calling thread's entry.
    void DeleteCurrent();
    std::vector<TVantorThreadEntry> Snapshot() const;

    int Count() const { return static_cast<int>(items_.size()); }
    TVantorThreadEntry& Items(int index) { return items_.at(static_cast<size_t>(index)); }
    const TVantorThreadEntry& Items(int index) const {
        return items_.at(static_cast<size_t>(index));
    }
    void Delete(int index);
    // Indexes, searched from the last entry to the first; -1 when absent. A
    // handle is looked up by its thread's ID.
    int IndexOfHandle(HANDLE thread) const;
    int IndexOfObject(const TThread* object) const;
    int IndexOfThreadID(uint32_t threadId) const;
    // A new entry: zero-filled, priority not read. Add appends it.
    static TVantorThreadEntry NewEntry() { return TVantorThreadEntry{}; }
    TVantorThreadEntry& Add(TVantorThreadEntry entry);

private:
    TReadWriteLock& lock_;
    std::vector<TVantorThreadEntry> items_;
    std::atomic<bool> open_{true};
};

// Makes (on first use) and opens the master list with the main thread's entry;
// its handle duplicates the calling thread's when that is the main thread.
void StartThreadList(uint32_t mainThreadId, uint32_t mainStackTop);
// Empties and closes the master list. It is never freed: a hook still running
// finds it closed.
void StopThreadList();
// The master list while it is open, else null.
TVantorThreadsList* OpenThreadList();

// The top of the calling thread's stack.
uint32_t CurrentStackTop();
