/*
 * Tests CoalescedFileWriter, which writes given contents to a named file in an opened folder with
 * mode 0644, at most once per interval. Writes that arrive within one interval collapse to the
 * latest contents, contents equal to what was last written are skipped, and pending contents are
 * written when the writer is destroyed. waitUntilWritten ends a wait early, and writes() counts
 * the file writes actually made.
 */
#include "CoalescedFileWriter.h"
#include "FreshRoot.h"
#include "TestFileAt.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

// Returns an empty array when the file cannot be opened.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One hour in milliseconds, far longer than the test runs.
constexpr int anHour = 3600 * 1000;

} // namespace

// An interval longer than the test: whatever comes after the first write waits for it, and only
// the latest contents are written when the wait is cut short.
TEST(CoalescedFileWriter, WritesOnlyTheLatestOfWhatCameWithinTheInterval)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("settings.ini"));
    CoalescedFileWriter writer(openedFolder(root.file(QString())), "settings.ini", 0644, anHour);
    // The first write goes out without waiting for the interval.
    writer.write("first");
    writer.waitUntilWritten();
    EXPECT_EQ(readFile(path), QByteArray("first"));
    // All 1000 writes fall inside the interval, so only "999" is written, giving two file writes
    // in all.
    for (int i = 0; i < 1000; ++i)
        writer.write(QByteArray::number(i));
    writer.waitUntilWritten();
    EXPECT_EQ(readFile(path), QByteArray("999"));
    EXPECT_EQ(writer.writes(), 2);
}

TEST(CoalescedFileWriter, ContentsEqualToTheFilesAreNotWrittenAgain)
{
    FreshRoot root;
    // With a zero interval each write could go out at once, yet the five equal contents still make
    // only one file write.
    CoalescedFileWriter writer(openedFolder(root.file(QString())), "settings.ini", 0644, 0);
    for (int i = 0; i < 5; ++i) {
        writer.write("same");
        writer.waitUntilWritten();
    }
    EXPECT_EQ(writer.writes(), 1);
    writer.write("other");
    writer.waitUntilWritten();
    EXPECT_EQ(writer.writes(), 2);
}

TEST(CoalescedFileWriter, WhatIsPendingIsWrittenWhenTheWriterEnds)
{
    FreshRoot root;
    const QString path = root.file(QStringLiteral("settings.ini"));
    {
        CoalescedFileWriter writer(openedFolder(root.file(QString())), "settings.ini", 0644, anHour);
        writer.write("first");
        // "last" replaces whatever of "first" was still pending, and the destructor writes it out
        // even though the hour has not passed.
        writer.write("last");
    }
    EXPECT_EQ(readFile(path), QByteArray("last"));
}
