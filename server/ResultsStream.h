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
    // Their text is written here, on the caller's thread.
    ResultsStream(QVariantMap message, std::unique_ptr<DataFileReader> reader);

    // What the stream holds while it waits to be sent: the text of the message without its arrays.
    qint64 waitingBytes() const { return textBytes; }

    // The connection numbers the message when it starts to send it, before the first piece.
    void setPacketNumber(quint64 number);
    // The next piece of the message, about pieceBytes long.
    QByteArray nextPiece();
    bool atEnd() const { return !segments.isEmpty() && segment == segments.size(); }

    static constexpr qsizetype pieceBytes = 1024 * 1024;

private:
    // The text of a segment, then the row's values when it names a row, or the packet number.
    struct Segment {
        QByteArray text;
        int row = -1;
        bool packetNumberFollows = false;
    };
    void buildSegments(const QVariantMap& message);
    void appendRowValues(QByteArray& piece, const Segment& current);

    std::unique_ptr<DataFileReader> reader;
    quint64 packetNumber = 0;
    QVector<Segment> segments;
    qint64 textBytes = 0;
    qsizetype segment = 0;
    bool textWritten = false;
    qint64 position = 0;
};
