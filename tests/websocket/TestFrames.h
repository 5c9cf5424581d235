#pragma once

#include <QByteArray>
#include <QList>
#include <initializer_list>

// Bytes written as numbers.
QByteArray bytes(std::initializer_list<int> values);

// RFC 6455 section 5.7's sample masking key.
extern const QByteArray SampleKey;

// One frame as a peer writes it (RFC 6455 section 5.2): the first byte as given, the shortest
// length form, and the payload masked with SampleKey unless masked is false.
QByteArray peerFrame(quint8 firstByte, const QByteArray& payload, bool masked = true);

// A frame read back from the wire, payload unmasked.
struct WireFrame {
    quint8 firstByte = 0;
    bool masked = false;
    QByteArray key;
    // The header bytes as sent, key included.
    QByteArray header;
    QByteArray payload;
};

// Splits what was written into frames; stops at an incomplete one.
QList<WireFrame> readFrames(const QByteArray& wire);

// A text of exactly the given size in UTF-8 bytes, with characters of every UTF-8 length.
QByteArray utf8Text(qsizetype size);
