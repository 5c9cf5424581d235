/*
 * Compares GetTickCount with CLOCK_MONOTONIC in milliseconds, and checks QueryPerformanceCounter
 * and GetTickCount against a 20 ms Sleep.
 */
#include "TimeApi.h"

#include <time.h>
#include <gtest/gtest.h>

TEST(TimeApi, TickCountIsTheLow32BitsOfMonotonicMilliseconds)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds as GetTickCount counts them, and DWORD keeps their low 32 bits. If the clock
    // reads 4294967290 and the tick count has wrapped to 5, the difference is still 11.
    const std::uint64_t milliseconds = std::uint64_t(now.tv_sec) * 1000 + std::uint64_t(now.tv_nsec) / 1000000;
    // Unsigned difference: correct across the wrap.
    EXPECT_LE(DWORD(GetTickCount() - DWORD(milliseconds)), 1000u);
}

TEST(TimeApi, PerformanceCounterAndSleepAgree)
{
    LARGE_INTEGER frequency {};
    LARGE_INTEGER before {};
    LARGE_INTEGER after {};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);
    const DWORD tickBefore = GetTickCount();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // counts × 1000 / frequency turns the counter difference into milliseconds.
    EXPECT_GE((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart, 20);
    // 19, not 20, leaves one millisecond for the tick count's whole-millisecond steps.
    EXPECT_GE(GetTickCount() - tickBefore, 19u);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}
