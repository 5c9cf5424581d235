/*
 * Checks that a ResultsStream over a DataFileReader yields pieces which, joined, equal byte for
 * byte the message built at once from the request info plus each channel array from readDataFile.
 * It runs with force-only and full channel sets, each with and without downsampling, and bounds
 * each piece's size.
 */
#include "FreshRoot.h"
#include "JsonText.h"
#include "ResultsStream.h"
#include "TestFileAt.h"
#include "TestFiles.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

// A data file of `samples` records of `width` values, each a different float.
QString writeData(const FreshRoot& root, int samples, int width)
{
    const QString path = root.file(QStringLiteral("s.data"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QVector<float> record(width);
    for (int i = 0; i < samples; ++i) {
        for (int column = 0; column < width; ++column)
            record[column] = static_cast<float>(i * 0.37 - 1000.0 + column * 1.0e-3);
        file.write(reinterpret_cast<const char*>(record.constData()), width * 4);
    }
    return path;
}

} // namespace

// The pieces join into exactly the bytes of the message written at once with its arrays.
TEST(ResultsStream, PiecesJoinIntoTheWholeMessage)
{
    FreshRoot root;
    const QStringList names {"FX", "FY", "FZ", "MX", "MY", "MZ", "AUX"};
    const int samples = 100000; // several pieces
    const QString path = writeData(root, samples, names.size());
    // The request's own "FX" text shares a channel's name; in the expected message the insert
    // below replaces it with the FX array, so the stream must do the same.
    const QVariantMap info {{"Command", "RESULTS"}, {"Channels", names}, {"Samples", samples}, {"ID", "s"},
        {"FX", "a request key named like a channel"}, {"Zeta", 1.5}, {"Input", QVariantMap {{"MaxSamples", 0}}}};
    for (const bool forceOnly : {true, false}) {
        for (const int downsample : {1, 7}) {
            SCOPED_TRACE(testing::Message() << "force only " << forceOnly << ", downsample " << downsample);
            DataFileLayout layout {names, samples, 0};
            QVariantMap whole = info;
            const QVector<QVector<float>> rows = readDataFile(testFileAt(path), layout, forceOnly, downsample);
            for (int row = 0; row < rows.size(); ++row) {
                QVariantList values;
                for (const float value : rows[row])
                    values.append(value);
                whole.insert(layout.channels[row], values);
            }
            // The expected object is written with a gap around PacketNum, then joined with "42" to
            // match setPacketNumber below.
            const QByteArray expected = joinJsonObject(writeJsonObjectAround(whole, "PacketNum"), "PacketNum", "42");

            ResultsStream stream(info, std::make_unique<DataFileReader>(testFileAt(path), DataFileLayout {names, samples, 0}, forceOnly, downsample));
            stream.setPacketNumber(42);
            QByteArray streamed;
            int pieces = 0;
            while (!stream.atEnd()) {
                const QByteArray piece = stream.nextPiece();
                // A piece may overrun pieceBytes by a fixed margin but no more.
                EXPECT_LE(piece.size(), ResultsStream::pieceBytes + 16384 * 32);
                streamed += piece;
                ++pieces;
            }
            EXPECT_EQ(streamed, expected);
            // 100000 samples must give more than ten pieces, while downsampling by 7 shrinks the
            // arrays about sevenfold, so only a split into several is required.
            EXPECT_GT(pieces, downsample == 1 ? 10 : 1);
        }
    }
}
