#include "LogQueue.h"

#include "CSingleLock.h"
#include "DeviceClock.h"
#include "LogEscape.h"
#include "TempFolder.h"
#include "ThreadApi.h"
#include "TimeApi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t messageBufferSize = 4096;
constexpr DWORD writerStopWaitMs = 800;
constexpr const char* logName = "talvondevicelog.txt";
constexpr const char* previousLogName = "talvondevicelog.old.txt";
// Readable by this user only.
constexpr mode_t logMode = 0600;
// What keeping a queued line costs beside its characters: its allocation and its slot.
constexpr std::size_t lineKeeping = 32;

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

long long fileSize(std::FILE* file)
{
    struct stat status {};
    return fstat(fileno(file), &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

// The separator that begins the first batch of a process and each new file; its length.
long long writeSeparator(std::FILE* file)
{
    const int written = std::fprintf(file, "------------------- %s\n", localTimeText().c_str());
    return written > 0 ? written : 0;
}

// Milliseconds on the library's clock, for the repeat window.
LONGLONG clockMs()
{
    DeviceClock& clock = DeviceClock::Current();
    return static_cast<LONGLONG>(static_cast<double>(clock.PerformanceCounter()) / (static_cast<double>(clock.PerformanceFrequency()) / 1000.0));
}

std::size_t costOf(const char* line)
{
    return std::strlen(line) + 1 + lineKeeping;
}

// A line of the file: the message after its time stamp.
std::unique_ptr<char[]> stampedLine(double stampMs, const char* message)
{
    const std::size_t size = std::strlen(message) + 128;
    std::unique_ptr<char[]> line(new char[size]);
    std::snprintf(line.get(), size, "%f: %s", stampMs, message);
    return line;
}

} // namespace

LogQueue::LogQueue(bool loggingOn, long long limit, std::size_t queueBound) : logging(loggingOn), fileLimit(limit), queueLimit(queueBound)
{
    // Made before the queue, the system's clock is still there for the queue's last lines.
    DeviceClock::Current();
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

double LogQueue::StampMs() const
{
    LARGE_INTEGER now {};
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - counterAtLoad) / (static_cast<double>(frequency) / 1000.0);
}

void LogQueue::LogMessage(const char* format, va_list arguments)
{
    const double ms = StampMs();
    char message[messageBufferSize];
    std::vsnprintf(message, sizeof message, format, arguments);
    // A plate's serial or a recording's file name could otherwise end the line or forge another.
    // Printable ASCII passes the escaping unchanged, so only other text pays for the copy.
    const bool printable = std::all_of(message, message + std::strlen(message),
        [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
    std::string escaped;
    if (!printable)
        escaped = talvon::escapedForLog(message);
    if (logging && !writerRunning)
        StartLogWriter();
    if (Log(printable ? message : escaped.c_str(), ms))
        wakeEvent.Signal();
}

bool LogQueue::Log(const char* message, double stampMs)
{
    CSingleLock guard(&lock, true);
    if (observer)
        observer(message, observerContext);
    return logging && Admit(message, stampMs);
}

bool LogQueue::Admit(const char* message, double stampMs)
{
    const LONGLONG now = clockMs();
    const auto found = std::find_if(remembered.begin(), remembered.end(), [&](const Remembered& entry) { return entry.message == message; });
    if (found != remembered.end()) {
        Remembered entry = std::move(*found);
        remembered.erase(found);
        const bool repeat = now - entry.writtenAtMs < RepeatWindowMs;
        if (repeat) {
            ++entry.repeats;
        } else {
            QueueRepeats(entry, stampMs, now);
            Queue(stampMs, message);
        }
        remembered.push_front(std::move(entry));
        return !repeat;
    }
    if (remembered.size() >= RememberedMessages) {
        if (remembered.back().repeats > 0)
            QueueRepeats(remembered.back(), stampMs, now);
        remembered.pop_back();
    }
    Queue(stampMs, message);
    remembered.push_front({message, now, 0});
    return true;
}

void LogQueue::QueueRepeats(Remembered& entry, double stampMs, LONGLONG nowMs)
{
    if (entry.repeats > 0) {
        const std::string count = "NOTE: repeated " + std::to_string(entry.repeats) + " times since last written: " + entry.message;
        Queue(stampMs, count.c_str());
    }
    entry.repeats = 0;
    entry.writtenAtMs = nowMs;
}

void LogQueue::Queue(double stampMs, const char* message)
{
    PushLine(stampedLine(stampMs, message), false);
    while (queuedBytes > queueLimit && lines.size() > 1) {
        queuedBytes -= costOf(lines.front().get());
        lines.pop_front();
        ++droppedLines;
    }
}

void LogQueue::PushLine(std::unique_ptr<char[]> line, bool front)
{
    queuedBytes += costOf(line.get());
    if (front)
        lines.push_front(std::move(line));
    else
        lines.push_back(std::move(line));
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
    {
        CSingleLock queueGuard(&lock, true);
        const double ms = StampMs();
        for (Remembered& entry : remembered) {
            if (entry.repeats > 0)
                QueueRepeats(entry, ms, clockMs());
        }
    }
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
    if (droppedLines > 0) {
        const std::string note = "NOTE: " + std::to_string(std::exchange(droppedLines, 0)) + " lines dropped while the log could not be written";
        return stampedLine(StampMs(), note.c_str());
    }
    if (lines.empty())
        return nullptr;
    std::unique_ptr<char[]> line = std::move(lines.front());
    lines.pop_front();
    queuedBytes -= costOf(line.get());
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
    std::string reason;
    const talvon::OwnedFolder folder = talvon::openTemporaryFolder(reason);
    std::FILE* file = folder.isOpen() ? OpenLog(folder) : nullptr;
    if (!folder.isOpen())
        Refused(reason);
    if (!file)
        return;
    long long size = fileSize(file);
    if (firstBatch) {
        size += writeSeparator(file);
        firstBatch = false;
    }
    while (std::unique_ptr<char[]> line = PopLogLine()) {
        const long long length = static_cast<long long>(std::strlen(line.get())) + 1;
        if (size > 0 && size + length > fileLimit) {
            file = Rotate(folder, file, size);
            if (!file) {
                CSingleLock guard(&lock, true);
                PushLine(std::move(line), true);
                return;
            }
        }
        std::fputs(line.get(), file);
        std::fputc('\n', file);
        size += length;
    }
    std::fclose(file);
}

std::FILE* LogQueue::OpenLog(const talvon::OwnedFolder& folder)
{
    std::string reason;
    const int fd = folder.openForWriting(logName, O_APPEND, true, logMode, reason);
    std::FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !file) {
        reason = folder.pathOf(logName) + ": " + std::strerror(errno);
        close(fd);
    }
    if (!file)
        Refused(reason);
    else
        refusal.clear();
    return file;
}

void LogQueue::Refused(const std::string& reason)
{
    if (reason == refusal)
        return;
    refusal = reason;
    const std::string message = "ERROR: the log cannot be written, its lines wait: " + reason;
    Log(message.c_str(), StampMs());
}

std::FILE* LogQueue::Rotate(const talvon::OwnedFolder& folder, std::FILE* file, long long& size)
{
    std::fclose(file);
    // Whatever happens, the full file does not grow on. The rename replaces whatever was planted
    // under the old file's name, never writes through it.
    std::string reason;
    if (!folder.rename(logName, previousLogName, reason))
        folder.remove(logName);
    file = OpenLog(folder);
    if (file)
        size = fileSize(file) + writeSeparator(file);
    return file;
}
