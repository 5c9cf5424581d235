/*
 * Builds and parses RFC 6455 frames for the tests. bytes turns numbers into raw bytes, and
 * peerFrame writes a frame the way a peer would. readFrames splits written bytes back into frames
 * with their payloads unmasked, and utf8Text makes multi-byte UTF-8 text of an exact byte length.
 */
#include "TestFrames.h"

#include <QtEndian>

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    // Each value keeps only its low 8 bits, so 0xFF and -1 give the same byte.
    for (int value : values)
        result.append(static_cast<char>(value));
    return result;
}

const QByteArray SampleKey("\x37\xfa\x21\x3d", 4);

QByteArray peerFrame(quint8 firstByte, const QByteArray& payload, bool masked)
{
    QByteArray frame;
    frame.append(static_cast<char>(firstByte));
    const uchar maskBit = masked ? 0x80 : 0x00;
    const quint64 size = static_cast<quint64>(payload.size());
    // Length forms are: up to 125 in the second byte; 126 followed by 16 bits big-endian; 127
    // followed by 64 bits big-endian. E.g. 300 bytes gives 126, 0x01, 0x2C.
    if (size <= 125) {
        frame.append(static_cast<char>(maskBit | size));
    } else if (size <= 0xFFFF) {
        frame.append(static_cast<char>(maskBit | 126));
        frame.append(static_cast<char>(size >> 8)).append(static_cast<char>(size & 0xFF));
    } else {
        frame.append(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((size >> shift) & 0xFF));
    }
    if (!masked)
        return frame + payload;
    frame.append(SampleKey);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame.append(static_cast<char>(payload.at(i) ^ SampleKey.at(i % 4)));
    return frame;
}

QList<WireFrame> readFrames(const QByteArray& wire)
{
    QList<WireFrame> frames;
    qsizetype at = 0;
    while (wire.size() - at >= 2) {
        const qsizetype start = at;
        WireFrame frame;
        frame.firstByte = static_cast<quint8>(wire.at(at));
        const auto second = static_cast<quint8>(wire.at(at + 1));
        frame.masked = second & 0x80;
        quint64 length = second & 0x7F;
        at += 2;
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        // Each break leaves the incomplete frame, and everything after it, out of the result.
        if (wire.size() - at < extra)
            break;
        if (extra) {
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = length * 256 + static_cast<quint8>(wire.at(at + i));
            at += extra;
        }
        if (frame.masked) {
            if (wire.size() - at < 4)
                break;
            frame.key = wire.mid(at, 4);
            at += 4;
        }
        if (static_cast<quint64>(wire.size() - at) < length)
            break;
        // header runs from the first byte through the key, exactly as sent.
        frame.header = wire.mid(start, at - start);
        frame.payload = wire.mid(at, static_cast<qsizetype>(length));
        if (frame.masked) {
            for (qsizetype i = 0; i < frame.payload.size(); ++i)
                frame.payload[i] = static_cast<char>(frame.payload.at(i) ^ frame.key.at(i % 4));
        }
        at += static_cast<qsizetype>(length);
        frames.append(frame);
    }
    return frames;
}

QByteArray utf8Text(qsizetype size)
{
    const QByteArray pattern = QStringLiteral("a\u00e9\u20ac\U0001F600z").toUtf8();
    QByteArray text;
    text.reserve(size);
    // The 11-byte pattern holds characters of 1, 2, 3 and 4 bytes and is only ever added whole, so
    // no character is split; the rest is padded with 'x'. E.g. a size of 125 gives 11 patterns
    // (121 bytes) and 4 'x'.
    while (text.size() + pattern.size() <= size)
        text.append(pattern);
    while (text.size() < size)
        text.append('x');
    return text;
}
