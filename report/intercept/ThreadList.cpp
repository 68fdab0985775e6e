/*
 * Keeps the library's record of program threads in a list guarded by a shared read-write lock,
 * with one master list reached through the library state. StartThreadList makes the master list
 * once, records the main thread with a handle of its own, and opens the list. StopThreadList
 * empties and closes the list without freeing it, and OpenThreadList returns it only while it is
 * open. Lookups search from the newest entry, and Prune drops the entries whose thread has ended
 * or cannot be queried.
 */
#include "report/intercept/ThreadList.h"

#include "report/intercept/LibraryState.h"

#include <algorithm>
#include <utility>

namespace {

// A thread whose exit code reads STILL_ACTIVE may still have ended with that
// code: the wait tells.
bool HasEnded(const TVantorThreadEntry& entry) {
    HANDLE thread = entry.ThreadHandle();
    DWORD code = 0;
    if (!thread || !GetExitCodeThread(thread, &code))
        return true;
    // An exit code other than STILL_ACTIVE, or a signalled handle, means the thread has ended; a
    // missing handle or a failed query counts as ended too, so Prune drops such entries.
    return code != STILL_ACTIVE || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

} // namespace

bool IsMainThread(const TVantorThreadEntry& entry) {
    // A zero ID never matches, so once StopThreadList resets the main ID, no entry counts as main.
    return entry.ThreadID != 0 && entry.ThreadID == VantorLogState().MainThreadID;
}

bool IsRuntimeThread(const TVantorThreadEntry& entry) {
    return IsMainThread(entry) || entry.ThreadObject != nullptr;
}

std::shared_ptr<TKernelHandle> DuplicateThreadHandle(HANDLE thread) {
    HANDLE duplicate = nullptr;
    if (!thread || !DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &duplicate,
                                    kTrackedThreadAccess, FALSE, 0))
        return nullptr;
    // The duplicate passes to a shared TKernelHandle, which the entry's copies share.
    return std::make_shared<TKernelHandle>(duplicate);
}

void TVantorThreadsList::Open(TVantorThreadEntry first) {
    std::vector<TVantorThreadEntry> dropped;
    TWriteGuard locked(lock_);
    // The old entries are swapped into a local declared before the guard, so they are destroyed
    // after the lock is released.
    dropped.swap(items_);
    if (first.ThreadID != 0)
        items_.push_back(std::move(first));
    open_ = true;
}

void TVantorThreadsList::Close() {
    std::vector<TVantorThreadEntry> dropped;
    TWriteGuard locked(lock_);
    open_ = false;
    dropped.swap(items_);
}

void TVantorThreadsList::Clear() {
    TWriteGuard locked(lock_);
    items_.clear();
}

void TVantorThreadsList::Prune() {
    TWriteGuard locked(lock_);
    std::erase_if(items_, HasEnded);
}

void TVantorThreadsList::DeleteCurrent() {
    TWriteGuard locked(lock_);
    const int index = IndexOfThreadID(GetCurrentThreadId());
    if (index >= 0)
        Delete(index);
}

std::vector<TVantorThreadEntry> TVantorThreadsList::Snapshot() const {
    TReadGuard locked(lock_);
    return items_;
}

void TVantorThreadsList::Delete(int index) {
    if (index >= 0 && index < Count())
        items_.erase(items_.begin() + index);
}

int TVantorThreadsList::IndexOfHandle(HANDLE thread) const {
    const DWORD id = thread ? GetThreadId(thread) : 0;
    // GetThreadId yields 0 on failure, which returns -1 instead of matching an entry whose ID is
    // 0.
    return id ? IndexOfThreadID(id) : -1;
}

int TVantorThreadsList::IndexOfObject(const TThread* object) const {
    for (int i = Count() - 1; i >= 0; --i)
        if (object && items_[static_cast<size_t>(i)].ThreadObject == object)
            return i;
    return -1;
}

int TVantorThreadsList::IndexOfThreadID(uint32_t threadId) const {
    // Searching from the end means the newest entry is found when an ID has been reused.
    for (int i = Count() - 1; i >= 0; --i)
        if (items_[static_cast<size_t>(i)].ThreadID == threadId)
            return i;
    return -1;
}

TVantorThreadEntry& TVantorThreadsList::Add(TVantorThreadEntry entry) {
    items_.push_back(std::move(entry));
    return items_.back();
}

void StartThreadList(uint32_t mainThreadId, uint32_t mainStackTop) {
    TVantorLogState& state = VantorLogState();
    TVantorThreadsList* list = state.Threads;
    if (!list) {
        auto* made = new TVantorThreadsList(state.ThreadsLock);
        // If another thread installed its list first, compare_exchange_strong loads that list into
        // list, and this one's is deleted.
        if (state.Threads.compare_exchange_strong(list, made))
            list = made;
        else
            delete made; // another thread's start-up was first
    }
    TVantorThreadEntry main = TVantorThreadsList::NewEntry();
    main.ThreadID = mainThreadId;
    main.StackTop = mainStackTop;
    if (mainThreadId == GetCurrentThreadId()) {
        // GetCurrentThread gives a pseudo-handle that means the caller only to the caller, so it
        // is duplicated into a real one.
        main.Handle = DuplicateThreadHandle(GetCurrentThread());
    } else if (HANDLE opened = OpenThread(kTrackedThreadAccess, FALSE, mainThreadId)) {
        main.Handle = std::make_shared<TKernelHandle>(opened);
    }
    state.MainThreadID = mainThreadId;
    // Open drops any earlier entries, so a restart begins with only the main thread.
    list->Open(std::move(main));
}

void StopThreadList() {
    TVantorLogState& state = VantorLogState();
    if (TVantorThreadsList* list = state.Threads)
        list->Close();
    state.MainThreadID = 0;
}

TVantorThreadsList* OpenThreadList() {
    TVantorThreadsList* list = VantorLogState().Threads;
    return list && list->IsOpen() ? list : nullptr;
}

uint32_t CurrentStackTop() {
    // The thread information block's StackBase, at fs:[4] on i686 (the
    // compiler's own reader of fs warns about its zero-sized array).
    uint32_t top = 0;
    asm volatile("movl %%fs:4, %0" : "=r"(top));
    return top;
}
