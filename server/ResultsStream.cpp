/*
 * Turns a RESULTS message and a data file reader into JSON text made piece by piece. The
 * constructor splits the message into text segments that break at each row's array and at the
 * packet number's value. nextPiece walks those segments in order, filling each array from the
 * reader a window of values at a time. The packet number used is the one set when its segment is
 * first written.
 */
#include "ResultsStream.h"

#include "JsonText.h"

#include <QMap>
#include <utility>

namespace {

const QString packetNumKey = QStringLiteral("PacketNum");

// Values formatted a window at a time: about 25 bytes each.
constexpr qint64 windowValues = 16384;

} // namespace

ResultsStream::ResultsStream(QVariantMap messageWithoutArrays, std::unique_ptr<DataFileReader> rows)
    : reader(std::move(rows))
{
    buildSegments(messageWithoutArrays);
    for (const Segment& each : std::as_const(segments))
        textBytes += each.text.size();
}

void ResultsStream::setPacketNumber(quint64 number)
{
    packetNumber = number;
}

void ResultsStream::buildSegments(const QVariantMap& message)
{
    // A later row of the same name wins, as a later insert into a map does.
    QMap<QString, int> arrays;
    // Message entries named like a row are dropped below, so the row's array takes their place.
    for (int row = 0; row < reader->rowNames().size(); ++row)
        arrays.insert(reader->rowNames().at(row), row);
    QVariantMap pairs = message;
    for (auto it = arrays.cbegin(); it != arrays.cend(); ++it)
        pairs.remove(it.key());
    // Its value is written when the stream starts to be sent.
    pairs.insert(packetNumKey, QVariant());

    QByteArray text("{");
    bool first = true;
    const auto separate = [&] {
        if (!first)
            text += ',';
        first = false;
    };
    auto pair = pairs.cbegin();
    auto array = arrays.cbegin();
    // Merges the plain pairs and the arrays by key, so the text keeps a map's sorted key order.
    while (pair != pairs.cend() || array != arrays.cend()) {
        if (array == arrays.cend() || (pair != pairs.cend() && pair.key() < array.key())) {
            if (pair.key() == packetNumKey) {
                separate();
                text += toJsonBytes(pair.key()) + ':';
                // The segment ends after the key, so nextPiece can append the number at send time.
                segments.append({std::exchange(text, QByteArray()), -1, true});
                ++pair;
                continue;
            }
            bool ok = true;
            const QByteArray value = writeJsonValue(pair.value(), ok);
            if (!ok) {
                // As a message that cannot be written is sent: the text null.
                segments = {{QByteArray("null"), -1, false}};
                return;
            }
            separate();
            text += toJsonBytes(pair.key()) + ':' + value;
            ++pair;
        } else {
            separate();
            // The array's segment ends at its opening bracket; the reader's values follow, and the
            // next segment starts with the closing bracket.
            text += toJsonBytes(array.key()) + ":[";
            segments.append({text, array.value(), false});
            text = "]";
            ++array;
        }
    }
    text += '}';
    segments.append({text, -1, false});
}

QByteArray ResultsStream::nextPiece()
{
    QByteArray piece;
    // A piece may pass pieceBytes by one segment's text or one whole window, about 32 bytes a
    // value at most.
    piece.reserve(pieceBytes + windowValues * 32);
    while (!atEnd() && piece.size() < pieceBytes) {
        const Segment& current = segments.at(segment);
        if (!textWritten) {
            piece += current.text;
            if (current.packetNumberFollows)
                piece += QByteArray::number(packetNumber);
            textWritten = true;
        } else if (current.row >= 0 && position < reader->valuesPerRow()) {
            appendRowValues(piece, current);
        } else {
            ++segment;
            textWritten = false;
            position = 0;
        }
    }
    return piece;
}

void ResultsStream::appendRowValues(QByteArray& piece, const Segment& current)
{
    QVector<QVector<float>> values;
    reader->read(position, windowValues, {current.row}, values);
    // An empty window ends the array: position jumps to the end so that nextPiece moves on to the
    // next segment.
    if (values.first().isEmpty()) {
        position = reader->valuesPerRow();
        return;
    }
    for (const float value : values.first()) {
        // Position counts from the row's start across windows, so only the row's first value goes
        // without a comma.
        if (position++ > 0)
            piece += ',';
        appendJsonDouble(piece, value);
    }
}
