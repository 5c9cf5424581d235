#pragma once

#include "TestFiles.h"

#include <QByteArray>
#include <QVariantMap>
#include <QVector>
#include <memory>

// A RESULTS message with a test's force data, made piece by piece from the data file so that a
// result of any length needs only a few megabytes, whatever its size on the wire. Its bytes are
// those of the whole message written at once: the pairs in key order, the channel arrays in the
// writer's number format, "PacketNum" in its place. One thread at a time may use it.
class ResultsStream
{
public:
    // The message's keys other than the arrays; a key named like a row is replaced by its array.
    ResultsStream(QVariantMap message, std::unique_ptr<DataFileReader> reader);

    // The connection numbers the message when it starts to send it, before the first piece.
    void setPacketNumber(quint64 number);
    // The next piece of the message, about pieceBytes long.
    QByteArray nextPiece();
    bool atEnd() const { return !segments.isEmpty() && segment == segments.size(); }

    static constexpr qsizetype pieceBytes = 1024 * 1024;

private:
    struct Segment {
        QByteArray text; // written before the row's values
        int row = -1;    // the array that follows the text, or none
    };
    void buildSegments();
    void appendRowValues(QByteArray& piece, const Segment& current);

    QVariantMap message;
    std::unique_ptr<DataFileReader> reader;
    quint64 packetNumber = 0;
    QVector<Segment> segments;
    qsizetype segment = 0;
    bool textWritten = false;
    qint64 position = 0;
};
