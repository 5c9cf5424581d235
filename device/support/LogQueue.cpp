#include "LogQueue.h"

#include "CSingleLock.h"
#include "TempFolder.h"
#include "ThreadApi.h"
#include "TimeApi.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t messageBufferSize = 4096;
constexpr DWORD writerStopWaitMs = 800;

// "Www Mmm dd hh:mm:ss yyyy" with English names whatever the process's locale, the day padded
// with a blank.
std::string localTimeText()
{
    static const char* const weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", weekdays[local.tm_wday], months[local.tm_mon],
        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
    return text;
}

// Opens the log for appending. A link in place of the file is refused, so that nobody can point
// the library's writes at another file; a new file is readable by this user only.
std::FILE* openForAppending(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "a");
    if (!file)
        close(fd);
    return file;
}

} // namespace

LogQueue::LogQueue(bool loggingOn) : logging(loggingOn)
{
    LARGE_INTEGER value {};
    QueryPerformanceFrequency(&value);
    frequency = value.QuadPart;
    QueryPerformanceCounter(&value);
    counterAtLoad = value.QuadPart;
}

LogQueue::~LogQueue()
{
    StopLogWriter();
}

void LogQueue::LogMessage(const char* format, va_list arguments)
{
    LARGE_INTEGER now {};
    QueryPerformanceCounter(&now);
    const double ms = static_cast<double>(now.QuadPart - counterAtLoad) / (static_cast<double>(frequency) / 1000.0);

    char message[messageBufferSize];
    std::vsnprintf(message, sizeof message, format, arguments);
    {
        CSingleLock guard(&lock, true);
        if (observer)
            observer(message, observerContext);
    }
    if (!logging)
        return;
    if (!writerRunning)
        StartLogWriter();

    const std::size_t size = std::strlen(message) + 128;
    std::unique_ptr<char[]> line(new char[size]);
    std::snprintf(line.get(), size, "%f: %s", ms, message);
    {
        CSingleLock guard(&lock, true);
        lines.push_back(std::move(line));
    }
    wakeEvent.Signal();
}

void LogQueue::StartLogWriter()
{
    CSingleLock guard(&writerLock, true);
    if (writerRunning)
        return;
    if (writerThread) {
        // A writer that outlived its stop still drains the queue; never start a second one.
        if (WaitForSingleObject(writerThread, 0) != WAIT_OBJECT_0)
            return;
        CloseHandle(writerThread);
        writerThread = nullptr;
    }
    stopEvent.Reset();
    writerThread = CreateThread(nullptr, 0, LogWriterThread, this, CREATE_SUSPENDED, nullptr);
    if (!writerThread)
        return;
    SetThreadPriority(writerThread, THREAD_PRIORITY_LOWEST);
    ResumeThread(writerThread);
    writerRunning = true;
}

void LogQueue::StopLogWriter()
{
    CSingleLock guard(&writerLock, true);
    if (!writerThread)
        return;
    writerRunning = false;
    stopEvent.Signal();
    if (WaitForSingleObject(writerThread, writerStopWaitMs) == WAIT_OBJECT_0) {
        CloseHandle(writerThread);
        writerThread = nullptr;
    }
}

std::unique_ptr<char[]> LogQueue::PopLogLine()
{
    CSingleLock guard(&lock, true);
    if (lines.empty())
        return nullptr;
    std::unique_ptr<char[]> line = std::move(lines.front());
    lines.pop_front();
    return line;
}

void LogQueue::SetObserver(Observer newObserver, void* context)
{
    CSingleLock guard(&lock, true);
    observer = newObserver;
    observerContext = context;
}

DWORD LogQueue::LogWriterThread(void* parameter)
{
    auto* queue = static_cast<LogQueue*>(parameter);
    const HANDLE events[2] = {queue->stopEvent.GetHandle(), queue->wakeEvent.GetHandle()};
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        // The wake event resets itself as the wait takes it, so a line queued while this batch
        // is written wakes the next one; lines queued before a stop are still written.
        queue->WriteQueuedLines();
        if (woken != WAIT_OBJECT_0 + 1 || queue->stopEvent.IsSignalled())
            return 0;
    }
}

void LogQueue::WriteQueuedLines()
{
    if (path.empty()) {
        char folder[MAX_PATH] = {};
        const DWORD length = GetTempPathA(MAX_PATH, folder);
        if (length == 0 || length >= MAX_PATH)
            return;
        path = std::string(folder) + "talvondevicelog.txt";
    }
    std::FILE* file = openForAppending(path);
    if (!file)
        return;
    if (firstBatch) {
        std::fprintf(file, "------------------- %s\n", localTimeText().c_str());
        firstBatch = false;
    }
    while (const std::unique_ptr<char[]> line = PopLogLine()) {
        std::fputs(line.get(), file);
        std::fputc('\n', file);
    }
    std::fclose(file);
}
