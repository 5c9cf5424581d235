/*
 * Checks the process functions. GetModuleFileNameA/W report the executable named by
 * /proc/self/exe, truncate to small buffers and reject modules other than null.
 * SetProcessWorkingSetSize accepts only the trim request, and the last-error value is kept per
 * thread, with text for each code.
 */
#include "ProcessApi.h"

#include <QFileInfo>
#include <thread>
#include <gtest/gtest.h>

TEST(ProcessApi, ModuleFileNameIsTheRunningProgram)
{
    const QString expected = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    char narrow[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, narrow, MAX_PATH);
    EXPECT_EQ(QString::fromLocal8Bit(narrow), expected);
    // The returned length counts the characters written without the terminating zero, so it
    // matches the path's byte length.
    EXPECT_EQ(length, static_cast<DWORD>(expected.toLocal8Bit().size()));

    wchar_t wide[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, MAX_PATH), length);
    EXPECT_EQ(QString::fromWCharArray(wide), expected);
}

TEST(ProcessApi, ModuleFileNameTruncatesToTheBuffer)
{
    char small[5] = {'x', 'x', 'x', 'x', 'x'};
    // Cleared first, so the error read afterwards must have been set by the truncating call.
    SetLastError(ERROR_SUCCESS);
    // With room for 5, four characters are copied and the fifth byte becomes the terminator; the
    // return is 4, not the full path length.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, 5), 4u);
    EXPECT_EQ(small[4], '\0');
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(1), small, 5), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(ProcessApi, WorkingSetTrimAcceptsOnlyTheTrimRequestForThisProcess)
{
    // Both sizes at their largest unsigned value, (SIZE_T)-1, make the trim request; any other
    // sizes, or a handle other than the current process's, return false.
    const SIZE_T all = static_cast<SIZE_T>(-1);
    EXPECT_TRUE(SetProcessWorkingSetSize(GetCurrentProcess(), all, all));
    EXPECT_FALSE(SetProcessWorkingSetSize(GetCurrentProcess(), 1 << 20, 1 << 24));
    EXPECT_FALSE(SetProcessWorkingSetSize(nullptr, all, all));
}

TEST(ProcessApi, LastErrorIsPerThreadAndHasText)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    DWORD seenOnOtherThread = 1;
    std::thread([&] { seenOnOtherThread = GetLastError(); }).join();
    EXPECT_EQ(seenOnOtherThread, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(systemErrorText(ERROR_FILE_NOT_FOUND), "The system cannot find the file specified.");
    // An unknown code still yields some text rather than an empty string.
    EXPECT_FALSE(systemErrorText(99999).empty());
}
