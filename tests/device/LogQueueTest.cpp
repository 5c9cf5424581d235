#include "Eventually.h"
#include "FreshRoot.h"
#include "LogQueue.h"
#include "ScopedEnvironmentVariable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <cstdarg>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

namespace {

void logTo(LogQueue& queue, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logTo(LogQueue& queue, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    queue.LogMessage(format, arguments);
    va_end(arguments);
}

// The process's threads once those that have finished their work (detached ones of earlier
// tests, joined loggers) have left: the same count read over 20 ms running, for at most 2 s.
int threadCount()
{
    const auto read = [] { return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(); };
    int count = read();
    QElapsedTimer waited;
    waited.start();
    for (int same = 0; same < 20 && waited.elapsed() < 2000; ++same) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const int now = read();
        if (now != count) {
            count = now;
            same = 0;
        }
    }
    return count;
}

const QRegularExpression separatorLine(QStringLiteral(
    "^------------------- (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$"));

// The log is written to the private temporary folder under a fresh root.
class LogQueueTest : public ::testing::Test
{
protected:
    LogQueueTest() { tmpdir.unset(); }

    QString logPath() const { return root.file(QStringLiteral("Temp/talvondevicelog.txt")); }

    QStringList logLines() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromLatin1(file.readAll()).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

    bool waitForLineCount(int count) const
    {
        return eventually([&] { return logLines().size() >= count; }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    }

    FreshRoot root;
    ScopedEnvironmentVariable tmpdir {"TMPDIR"};
};

} // namespace

TEST_F(LogQueueTest, EightThreadsOfTenThousandLinesArriveOnceEachInOrder)
{
    constexpr int threads = 8;
    constexpr int linesPerThread = 10000;
    LogQueue queue(true);
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t) {
        loggers.emplace_back([&queue, t] {
            for (int i = 0; i < linesPerThread; ++i)
                logTo(queue, "INFO: thread %d line %d", t, i);
        });
    }
    for (auto& logger : loggers)
        logger.join();
    // A writer still busy when the stop's wait ends goes on until the queue is empty.
    queue.StopLogWriter();
    ASSERT_TRUE(waitForLineCount(threads * linesPerThread + 1));

    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), threads * linesPerThread + 1);
    EXPECT_TRUE(separatorLine.match(lines.first()).hasMatch()) << lines.first().toStdString();
    const QRegularExpression logLine(QStringLiteral("^([0-9]+\\.[0-9]{6}): INFO: thread ([0-7]) line ([0-9]+)$"));
    std::vector<int> next(threads, 0);
    double lastMs = 0.0;
    for (int i = 1; i < lines.size(); ++i) {
        const auto match = logLine.match(lines[i]);
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        const int thread = match.captured(2).toInt();
        ASSERT_EQ(match.captured(3).toInt(), next[thread]) << "thread " << thread;
        ++next[thread];
        lastMs = match.captured(1).toDouble();
    }
    EXPECT_EQ(next, std::vector<int>(threads, linesPerThread));
    EXPECT_GT(lastMs, 0.0);
}

TEST_F(LogQueueTest, OneSeparatorPerProcessWhateverTheBatchesAndWriters)
{
    LogQueue queue(true);
    logTo(queue, "NOTE: first %d", 1);
    ASSERT_TRUE(waitForLineCount(2));
    logTo(queue, "NOTE: second");
    queue.StopLogWriter();
    // A line after a stop starts a new writer.
    logTo(queue, "NOTE: third");
    queue.StopLogWriter();

    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(separatorLine.match(lines[0]).hasMatch());
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(": NOTE: first 1")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(": NOTE: second")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(": NOTE: third")));
}

TEST_F(LogQueueTest, LoggingOffStartsNoThreadAndCreatesNoFile)
{
    const int before = threadCount();
    LogQueue queue(false);
    logTo(queue, "INFO: dropped");
    queue.StopLogWriter();
    EXPECT_EQ(threadCount(), before);
    EXPECT_FALSE(QFile::exists(logPath()));
}

TEST_F(LogQueueTest, LinesLoggedAtOnceByManyThreadsStartOneWriter)
{
    constexpr int loggers = 8;
    LogQueue queue(true);
    const int before = threadCount();
    std::atomic<int> ready {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < loggers; ++t) {
        threads.emplace_back([&queue, &ready, t] {
            ++ready;
            while (ready < loggers)
                std::this_thread::yield();
            logTo(queue, "INFO: first line of %d", t);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(threadCount(), before + 1);
    queue.StopLogWriter();
    EXPECT_EQ(logLines().size(), loggers + 1);
}

TEST_F(LogQueueTest, LongMessagesAreCutTo4095Characters)
{
    LogQueue queue(true);
    logTo(queue, "INFO: %s", std::string(5000, 'x').c_str());
    queue.StopLogWriter();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 2);
    const QString message = lines[1].mid(lines[1].indexOf(QStringLiteral(": ")) + 2);
    EXPECT_EQ(message.size(), 4095);
}

TEST_F(LogQueueTest, ALinkInPlaceOfTheLogIsNotWrittenThroughAndNothingIsLost)
{
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("Temp"))));
    const QString target = root.file(QStringLiteral("target.txt"));
    ASSERT_TRUE(QFile::link(target, logPath()));
    LogQueue queue(true);
    logTo(queue, "INFO: kept");
    queue.StopLogWriter();
    EXPECT_FALSE(QFile::exists(target));

    ASSERT_TRUE(QFile::remove(logPath()));
    logTo(queue, "INFO: later");
    queue.StopLogWriter();
    const QStringList lines = logLines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(": INFO: kept")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(": INFO: later")));
    EXPECT_EQ(QFile(logPath()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
}
