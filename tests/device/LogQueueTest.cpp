#include "DeviceClock.h"
#include "Eventually.h"
#include "FileMode.h"
#include "FreshRoot.h"
#include "LogQueue.h"
#include "PlantedTarget.h"
#include "ScopedEnvironmentVariable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unistd.h>
#include <map>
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

// The library's clock as a test moves it: milliseconds, still between the test's steps.
class HandClock : public DeviceClock
{
public:
    HandClock() { DeviceClock::Replace(this); }
    ~HandClock() override { DeviceClock::Replace(nullptr); }
    DWORD TickCount() override { return static_cast<DWORD>(now); }
    LONGLONG PerformanceCounter() override { return now; }
    LONGLONG PerformanceFrequency() override { return 1000; }
    void Sleep(DWORD milliseconds) override { now += milliseconds; }

private:
    std::atomic<LONGLONG> now {1000};
};

// The message of a log line, after its time stamp.
QString messageOf(const QString& line)
{
    return line.mid(line.indexOf(QStringLiteral(": ")) + 2);
}

// The messages shown to the observer, from any thread.
class SeenMessages
{
public:
    static void Observe(const char* message, void* context)
    {
        auto* seen = static_cast<SeenMessages*>(context);
        std::lock_guard<std::mutex> guard(seen->mutex);
        seen->messages.emplace_back(message);
    }
    // Whether a message began with start.
    bool has(const std::string& start)
    {
        std::lock_guard<std::mutex> guard(mutex);
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
    }

private:
    std::mutex mutex;
    std::vector<std::string> messages;
};

const QRegularExpression separatorLine(QStringLiteral(
    "^------------------- (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$"));

// The log is written to the private temporary folder under a fresh root.
class LogQueueTest : public ::testing::Test
{
protected:
    LogQueueTest() { tmpdir.unset(); }

    QString logPath() const { return root.file(QStringLiteral("Temp/talvondevicelog.txt")); }
    QString previousLogPath() const { return root.file(QStringLiteral("Temp/talvondevicelog.old.txt")); }

    QStringList logLines() const { return linesOf(logPath()); }

    static QStringList linesOf(const QString& path)
    {
        QFile file(path);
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
    // Room for every line, however far behind a busy machine leaves the writer.
    LogQueue queue(true, LogQueue::DefaultFileLimit, 64 * LogQueue::DefaultQueueLimit);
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

// Whatever an account that owns the folder plants under the log's name, nothing outside changes:
// the refusal is logged naming it, the lines wait, and once the name is free they are written,
// the refusal with them, into a file of this user's only.
TEST_F(LogQueueTest, NothingPlantedAtTheLogIsWrittenThroughAndTheRefusalIsLogged)
{
    for (const PlantedTarget::Case& c : PlantedTarget::cases()) {
        SCOPED_TRACE(c.what);
        FreshRoot caseRoot;
        const QString log = caseRoot.file(QStringLiteral("Temp/talvondevicelog.txt"));
        ASSERT_TRUE(QDir().mkpath(caseRoot.file(QStringLiteral("Temp"))));
        const PlantedTarget target(caseRoot.file(QStringLiteral("outside.txt")).toStdString());
        ASSERT_TRUE(target.plant(c.kind, log.toStdString()));
        SeenMessages seen;
        LogQueue queue(true);
        queue.SetObserver(SeenMessages::Observe, &seen);
        logTo(queue, "INFO: kept");
        const std::string refusal = "ERROR: the log cannot be written, its lines wait: " + log.toStdString() + ": ";
        ASSERT_TRUE(eventually([&] { return seen.has(refusal); }));
        queue.StopLogWriter();
        EXPECT_EQ(target.changes(), "");

        ASSERT_EQ(unlink(log.toLocal8Bit().constData()), 0);
        logTo(queue, "INFO: later");
        queue.StopLogWriter();
        ASSERT_TRUE(eventually([&] { return linesOf(log).size() == 4; })) << linesOf(log).join('\n').toStdString();
        const QStringList lines = linesOf(log);
        EXPECT_EQ(messageOf(lines[1]), QStringLiteral("INFO: kept"));
        EXPECT_TRUE(messageOf(lines[2]).startsWith(QString::fromStdString(refusal))) << lines[2].toStdString();
        EXPECT_EQ(messageOf(lines[3]), QStringLiteral("INFO: later"));
        EXPECT_EQ(fileMode(log), 0600);
        EXPECT_EQ(target.changes(), "");
    }
}

// The folder the log lives in may be missing (TMPDIR names none) or replaced by a link: refused the
// same way, nothing made where the link leads, and written once the folder is there.
TEST_F(LogQueueTest, AFolderThatIsMissingOrALinkIsRefusedWithItsName)
{
    const QString outside = root.file(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    const struct {
        const char* what;
        QString folder;
        std::function<void()> plant;
        std::function<void()> mend;
    } cases[] = {
        {"TMPDIR names no folder", root.file(QStringLiteral("missing")),
            [&] { tmpdir.set(root.file(QStringLiteral("missing")).toLocal8Bit()); },
            [&] { QDir().mkpath(root.file(QStringLiteral("missing"))); }},
        {"a link in place of the folder", root.file(QStringLiteral("Temp")),
            [&] { tmpdir.unset(); QFile::link(outside, root.file(QStringLiteral("Temp"))); },
            [&] { QFile::remove(root.file(QStringLiteral("Temp"))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        SeenMessages seen;
        LogQueue queue(true);
        queue.SetObserver(SeenMessages::Observe, &seen);
        logTo(queue, "INFO: kept");
        ASSERT_TRUE(eventually([&] { return seen.has("ERROR: the log cannot be written, its lines wait: " + c.folder.toStdString() + ": "); }));
        queue.StopLogWriter();
        EXPECT_TRUE(QDir(outside).isEmpty());

        c.mend();
        logTo(queue, "INFO: later");
        queue.StopLogWriter();
        const QString log = c.folder + QStringLiteral("/talvondevicelog.txt");
        ASSERT_TRUE(eventually([&] { return linesOf(log).size() == 4; })) << linesOf(log).join('\n').toStdString();
        EXPECT_EQ(messageOf(linesOf(log)[1]), QStringLiteral("INFO: kept"));
        EXPECT_EQ(messageOf(linesOf(log)[3]), QStringLiteral("INFO: later"));
    }
}

// A log that cannot be written once grew by every line: 200,000 distinct messages took 90 MB.
// Now the newest lines are kept within the bound, and a note where the oldest were says how many
// went; every message is accounted for.
TEST_F(LogQueueTest, WhileTheLogCannotBeWrittenTheNewestLinesAreKeptAndTheRestCounted)
{
    constexpr int messages = 200000;
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("Temp"))));
    const PlantedTarget target(root.file(QStringLiteral("outside.txt")).toStdString());
    ASSERT_TRUE(target.plant(PlantedTarget::Kind::SymbolicLink, logPath().toStdString()));
    LogQueue queue(true);
    for (int i = 0; i < messages; ++i)
        logTo(queue, "INFO: message %d", i);
    ASSERT_EQ(unlink(logPath().toLocal8Bit().constData()), 0);
    logTo(queue, "INFO: the log is free again");
    queue.StopLogWriter();
    ASSERT_TRUE(eventually([&] { return !logLines().isEmpty() && messageOf(logLines().last()) == QStringLiteral("INFO: the log is free again"); }));

    const QStringList lines = logLines();
    const QRegularExpression note(QStringLiteral("^NOTE: ([0-9]+) lines dropped while the log could not be written$"));
    const QRegularExpression numbered(QStringLiteral("^INFO: message ([0-9]+)$"));
    long long dropped = -1;
    int kept = 0;
    int next = -1;
    std::size_t keptBytes = 0;
    for (int i = 1; i + 1 < lines.size(); ++i) {
        const QString message = messageOf(lines[i]);
        if (const auto count = note.match(message); count.hasMatch()) {
            EXPECT_EQ(dropped, -1) << "one note";
            EXPECT_EQ(kept, 0) << "the note stands where the dropped lines were";
            dropped = count.captured(1).toLongLong();
            continue;
        }
        const auto match = numbered.match(message);
        if (!match.hasMatch())
            continue; // the refusal, when it was not among the dropped lines
        if (next >= 0) {
            EXPECT_EQ(match.captured(1).toInt(), next);
        }
        next = match.captured(1).toInt() + 1;
        ++kept;
        keptBytes += static_cast<std::size_t>(lines[i].size()) + 1;
    }
    EXPECT_EQ(next, messages) << "the newest are kept";
    EXPECT_GT(dropped, 0);
    // The refusal line came or went with them.
    EXPECT_GE(dropped + kept, messages);
    EXPECT_LE(dropped + kept, messages + 1);
    EXPECT_LE(keptBytes, LogQueue::DefaultQueueLimit);
    EXPECT_GT(keptBytes, LogQueue::DefaultQueueLimit / 4) << "the bound is used, not a few lines only";
    EXPECT_EQ(target.changes(), "");
}

// Without a plate the library logs the same two lines at every discovery attempt, every 2150 ms.
// Over a day each is written once an hour, with the number of times it came in between; every
// time it came is accounted for.
TEST_F(LogQueueTest, ADayOfRepeatedLinesWritesEachOnceAnHourWithItsCount)
{
    const QStringList repeated {QStringLiteral("ERROR: FT_CreateDeviceInfoList returned 0 device count"),
        QStringLiteral("ERROR: no devices or other fault, count is 0, status flag is 0")};
    constexpr DWORD attemptMs = 2150;
    constexpr int attempts = 24 * 3600 * 1000 / attemptMs;
    HandClock clock;
    LogQueue queue(true);
    for (int i = 0; i < attempts; ++i) {
        for (const QString& message : repeated)
            logTo(queue, "%s", message.toLatin1().constData());
        clock.Sleep(attemptMs);
    }
    logTo(queue, "INFO: something else");
    queue.StopLogWriter();
    ASSERT_TRUE(eventually([&] { return !logLines().isEmpty() && messageOf(logLines().last()).startsWith(QStringLiteral("NOTE:")); }));

    const QStringList lines = logLines();
    EXPECT_LT(lines.size(), 110);
    const QRegularExpression countLine(QStringLiteral("^NOTE: repeated ([0-9]+) times since last written: (.*)$"));
    std::map<QString, int> came;
    std::map<QString, int> written;
    for (int i = 1; i < lines.size(); ++i) {
        const QString message = messageOf(lines[i]);
        const auto count = countLine.match(message);
        if (count.hasMatch()) {
            came[count.captured(2)] += count.captured(1).toInt();
        } else {
            ++came[message];
            ++written[message];
        }
    }
    for (const QString& message : repeated) {
        EXPECT_EQ(came[message], attempts) << message.toStdString();
        // At the start and once in each of the next 24 hours.
        EXPECT_GE(written[message], 24) << message.toStdString();
        EXPECT_LE(written[message], 25) << message.toStdString();
    }
    EXPECT_EQ(came[QStringLiteral("INFO: something else")], 1);
}

// Sixteen messages are remembered: the count of one forgotten for a seventeenth is written then.
TEST_F(LogQueueTest, ARepeatedLineForgottenForOthersIsWrittenWithItsCount)
{
    HandClock clock;
    LogQueue queue(true);
    for (int i = 0; i < 4; ++i)
        logTo(queue, "ERROR: the same");
    for (int i = 0; i < static_cast<int>(LogQueue::RememberedMessages); ++i)
        logTo(queue, "INFO: other %d", i);
    queue.StopLogWriter();
    ASSERT_TRUE(eventually([&] { return logLines().size() == 1 + 1 + 16 + 1; }));
    const QStringList lines = logLines();
    EXPECT_EQ(messageOf(lines[1]), QStringLiteral("ERROR: the same"));
    EXPECT_EQ(messageOf(lines[16]), QStringLiteral("INFO: other 14"));
    EXPECT_EQ(messageOf(lines[17]), QStringLiteral("NOTE: repeated 3 times since last written: ERROR: the same"));
    EXPECT_EQ(messageOf(lines[18]), QStringLiteral("INFO: other 15"));
}

// At its limit the file moves to talvondevicelog.old.txt, replacing the one there: two files at
// most, each within the limit and each beginning with a separator, and no line lost between them.
TEST_F(LogQueueTest, AFullLogMovesAsideAndOnlyTheLatestPreviousOneIsKept)
{
    constexpr long long limit = 16 * 1024;
    constexpr int count = 1500; // about four files of lines
    LogQueue queue(true, limit);
    for (int i = 0; i < count; ++i)
        logTo(queue, "INFO: line %d of a log that must not grow without bound", i);
    queue.StopLogWriter();
    const QString last = QStringLiteral("INFO: line %1 of a log that must not grow without bound").arg(count - 1);
    ASSERT_TRUE(eventually([&] { return !logLines().isEmpty() && messageOf(logLines().last()) == last; }));

    EXPECT_EQ(QDir(root.file(QStringLiteral("Temp"))).entryList(QDir::Files).size(), 2);
    const QStringList previous = linesOf(previousLogPath());
    const QStringList current = logLines();
    const QRegularExpression numbered(QStringLiteral("^INFO: line ([0-9]+) of"));
    int next = -1;
    for (const QStringList& lines : {previous, current}) {
        ASSERT_GT(lines.size(), 1);
        EXPECT_TRUE(separatorLine.match(lines.first()).hasMatch()) << lines.first().toStdString();
        for (int i = 1; i < lines.size(); ++i) {
            const auto match = numbered.match(messageOf(lines[i]));
            ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
            if (next >= 0) {
                EXPECT_EQ(match.captured(1).toInt(), next);
            }
            next = match.captured(1).toInt() + 1;
        }
    }
    EXPECT_EQ(next, count);
    EXPECT_LE(QFile(previousLogPath()).size(), limit);
    EXPECT_LE(QFile(logPath()).size(), limit);
    EXPECT_GT(QFile(previousLogPath()).size(), limit - 200);
}
