// The readable region around an address: pages of one protection, no further.
#include "report/content/MemoryAccess.h"

#include <gtest/gtest.h>

#include <windows.h>

TEST(ReadableRegion, EndsWhereTheProtectionChanges) {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    const size_t page = system.dwPageSize;
    // Four pages are reserved with no access, and only the first three are committed below, so the
    // fourth stays reserved only.
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(VirtualAlloc(base, 3 * page, MEM_COMMIT, PAGE_READWRITE), nullptr);
    DWORD old;
    // The committed pages become readable, unreadable, readable in that order, so a region can be
    // checked against a protection change on each side.
    ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));

    uintptr_t begin = 0, end = 0;
    ASSERT_TRUE(ReadableRegion(base + 10, begin, end));
    EXPECT_EQ(begin, reinterpret_cast<uintptr_t>(base));
    // Starting 10 bytes into page 0, the region runs back to the page start and stops at base +
    // page, where the protection changes.
    EXPECT_EQ(end, reinterpret_cast<uintptr_t>(base + page));
    EXPECT_FALSE(ReadableRegion(base + page + 10, begin, end)) << "no access";
    ASSERT_TRUE(ReadableRegion(base + 2 * page, begin, end));
    EXPECT_EQ(end, reinterpret_cast<uintptr_t>(base + 3 * page));
    EXPECT_FALSE(ReadableRegion(base + 3 * page, begin, end)) << "reserved only";
    EXPECT_FALSE(ReadableRegion(nullptr, begin, end));
    // A guard page is refused even though its access is read-write.
    ASSERT_TRUE(VirtualProtect(base + 2 * page, page, PAGE_READWRITE | PAGE_GUARD, &old));
    EXPECT_FALSE(ReadableRegion(base + 2 * page, begin, end)) << "a guard page";
    VirtualFree(base, 0, MEM_RELEASE);
}
