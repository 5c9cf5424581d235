/*
 * Keeps one file at the latest contents with a single worker thread. The constructor starts the
 * thread, and because it is the last member it starts after every other field is set. The worker
 * sleeps on one condition variable until contents are pending. It holds them back until the
 * interval since its previous write has passed, then writes whatever is latest with the mutex
 * released. write, waitUntilWritten and the destructor steer it only through the flags they set
 * under the mutex.
 */
#include "CoalescedFileWriter.h"

#include "LogText.h"

#include <QDebug>
#include <QString>
#include <chrono>

CoalescedFileWriter::CoalescedFileWriter(
    std::shared_ptr<const talvon::OwnedFolder> openFolder, std::string name, mode_t fileMode, int interval)
    : folder(std::move(openFolder))
    , fileName(std::move(name))
    , mode(fileMode)
    , intervalMs(interval)
    , thread([this] { run(); })
{
}

CoalescedFileWriter::~CoalescedFileWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stopping also ends the worker's interval wait, so pending contents are written at once
        // before run returns and join completes.
        stopping = true;
    }
    changed.notify_all();
    thread.join();
}

void CoalescedFileWriter::write(QByteArray contents)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // New contents are compared with the pending contents if there are any, else with the last
        // write. After a failed write hasWritten is false, so the same contents are queued again.
        const QByteArray& latest = hasPending ? pending : lastWritten;
        if ((hasPending || hasWritten) && latest == contents)
            return;
        pending = std::move(contents);
        hasPending = true;
    }
    changed.notify_all();
}

bool CoalescedFileWriter::waitUntilWritten(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // hurry cuts the worker's interval wait short. It is cleared afterwards so that later writes
    // coalesce again.
    hurry = true;
    changed.notify_all();
    // This also waits while a write is under way, so a write that began just before the call is
    // covered.
    const auto written = [this] { return !hasPending && !writing; };
    const bool done = timeoutMs < 0 ? (changed.wait(lock, written), true)
                                    : changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), written);
    hurry = false;
    return done;
}

int CoalescedFileWriter::writes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return writeCount;
}

void CoalescedFileWriter::run()
{
    using Clock = std::chrono::steady_clock;
    // The first pending contents are written without delay, because nextWrite starts at
    // construction time.
    Clock::time_point nextWrite = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return hasPending || stopping; });
        if (!hasPending)
            return;
        // Later contents replace these until the interval since the last write has passed.
        changed.wait_until(lock, nextWrite, [this] { return hurry || stopping; });
        const QByteArray contents = std::exchange(pending, QByteArray());
        hasPending = false;
        writing = true;
        lock.unlock();
        std::string reason;
        const bool written = folder->replaceContents(
            fileName, contents.constData(), static_cast<std::size_t>(contents.size()), mode, true, reason);
        if (!written)
            qDebug().noquote() << "Not saved:" << escapedForLog(folder->pathOf(fileName)) << escapedForLog(reason);
        // The interval counts from the end of this write, not from its start.
        nextWrite = Clock::now() + std::chrono::milliseconds(intervalMs);
        lock.lock();
        // A failed write is tried again with the next contents, equal or not.
        lastWritten = written ? contents : QByteArray();
        hasWritten = written;
        writing = false;
        // Failed attempts are counted too.
        ++writeCount;
        changed.notify_all();
    }
}
