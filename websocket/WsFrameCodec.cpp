/*
 * Encodes and decodes WebSocket frames for one connection, in the RFC 6455 format or the version-0
 * one chosen by protocolVersion. consume accepts byte ranges split anywhere and drives a resumable
 * state machine whose partial header, payload and message live in members between calls. Complete
 * messages and control frames go to a Sink. Parsing stops at the frame allowance, when the sink
 * returns false, or once a close frame or fail sets ended. From then on no bytes are taken until
 * reset.
 */
#include "WsFrameCodec.h"

#include "FrameMask.h"

#include <QRandomGenerator>
#include <QtEndian>
#include <cstring>
#include <utility>

namespace QtWebsocket {

namespace {

// Room for the status code in a control frame's 125 bytes.
constexpr qsizetype MaxCloseReasonBytes = 123;
// A version-0 length needs at most this many 7-bit groups below the frame limit.
constexpr int MaxV0LengthBytes = 9;
// A frame's payload is given room for this much of its declared length before its bytes come;
// the rest grows as they do, so a length alone never sizes a large allocation.
constexpr qint64 PayloadReserveBytes = 64 * 1024;

// Cut at a character boundary so the peer still sees valid UTF-8.
QByteArray truncatedReason(const QString& reason)
{
    QByteArray bytes = reason.toUtf8();
    if (bytes.size() <= MaxCloseReasonBytes)
        return bytes;
    qsizetype cut = MaxCloseReasonBytes;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the character
    // crossing the limit, then cuts before it. Example: 122 ASCII bytes followed by a three-byte
    // character at 122..124; byte 123 is a continuation, so cut becomes 122 and 122 bytes remain.
    while (cut > 0 && (static_cast<uchar>(bytes.at(cut)) & 0xC0) == 0x80)
        --cut;
    bytes.truncate(cut);
    return bytes;
}

void keyBytesOf(const QByteArray& key, uchar (&keyBytes)[4])
{
    std::memcpy(keyBytes, key.constData(), static_cast<size_t>(qMin<qsizetype>(key.size(), 4)));
}

void appendFrameHeader(QByteArray& header, bool fin, int opcode, quint64 payloadLength, const QByteArray& key)
{
    const bool masked = key.size() == 4;
    const uchar maskBit = masked ? 0x80 : 0x00;
    header.append(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    // Lengths up to 125 go in the second byte. Up to 65535 that byte says 126 and two big-endian
    // bytes follow; beyond that it says 127 and eight follow. Example: 300 gives 126, then 0x01
    // 0x2C.
    if (payloadLength <= 125) {
        header.append(static_cast<char>(maskBit | payloadLength));
    } else if (payloadLength <= 0xFFFF) {
        header.append(static_cast<char>(maskBit | 126));
        uchar length[2];
        qToBigEndian(static_cast<quint16>(payloadLength), length);
        header.append(reinterpret_cast<const char*>(length), 2);
    } else {
        header.append(static_cast<char>(maskBit | 127));
        uchar length[8];
        qToBigEndian(payloadLength & 0x7FFFFFFFFFFFFFFFULL, length);
        header.append(reinterpret_cast<const char*>(length), 8);
    }
    if (masked)
        header.append(key);
}

void appendFrame(QByteArray& out, const char* payload, qsizetype size, int opcode, bool fin, const QByteArray& key,
    const uchar* keyBytes)
{
    appendFrameHeader(out, fin, opcode, static_cast<quint64>(size), key);
    const qsizetype start = out.size();
    out.append(payload, size);
    if (!key.isEmpty())
        maskBytes(out.data() + start, size, keyBytes);
}

} // namespace

WsFrameCodec::WsFrameCodec(int version, bool isClient)
    : protocolVersion(version)
    , client(isClient)
{
}

WsFrameCodec::Progress WsFrameCodec::consume(const char* data, qsizetype size, Sink& sink, int maxFrames)
{
    // After a close frame or a failure nothing more is taken, and the zero byte count tells the
    // caller the stream has ended.
    if (ended || maxFrames <= 0)
        return {};
    framesAllowed = maxFrames;
    framesDone = 0;
    const char* at = data;
    if (protocolVersion == 0)
        consumeV0(at, data + size, sink);
    else
        consumeV13(at, data + size, sink);
    return {at - data, framesDone};
}

bool WsFrameCodec::frameDone()
{
    // Counts a completed frame. With 512 allowed, the 512th frame returns false and ends the call.
    return ++framesDone < framesAllowed;
}

void WsFrameCodec::discardData()
{
    // Later data frames are still parsed to stay in step with the stream, but their payloads are
    // skipped and no message is delivered.
    discarding = true;
    messageData.clear();
    textBuffer.clear();
}

void WsFrameCodec::reset()
{
    ended = false;
    discarding = false;
    frame.parseStage = IncomingFrame::StageHeader;
    headerHave = 0;
    payloadHave = 0;
    controlPayload.clear();
    messageData.clear();
    messageFrames = 0;
    v0Stage = V0FrameType;
    v0TextSize = 0;
    textBuffer.clear();
}

void WsFrameCodec::fail(Failure failure, Sink& sink)
{
    // Ending first makes every later consume call return no progress.
    ended = true;
    sink.receiveFailed(failure);
}

void WsFrameCodec::consumeV13(const char*& at, const char* end, Sink& sink)
{
    for (;;) {
        switch (frame.parseStage) {
        case IncomingFrame::StageHeader:
            if (!gatherHeaderBytes(at, end, 2))
                return;
            frame.fin = headerBytes[0] & 0x80;
            frame.rsv = headerBytes[0] & 0x70;
            frame.opcode = headerBytes[0] & 0x0F;
            frame.masked = headerBytes[1] & 0x80;
            frame.payloadLength = headerBytes[1] & 0x7F;
            // 126 and 127 announce a 16- or 64-bit extended length; any other value is the payload
            // length itself.
            frame.parseStage = frame.payloadLength == 126 ? IncomingFrame::StageLength16
                : frame.payloadLength == 127             ? IncomingFrame::StageLength64
                                                         : IncomingFrame::StageMaskKey;
            // The header is checked before the extended length or mask key is waited for, and a
            // rejected one ends the stream.
            if (!acceptHeader(sink))
                return;
            break;
        case IncomingFrame::StageLength16:
        case IncomingFrame::StageLength64: {
            const bool short16 = frame.parseStage == IncomingFrame::StageLength16;
            if (!gatherHeaderBytes(at, end, short16 ? 2 : 8))
                return;
            frame.payloadLength = short16 ? qFromBigEndian<quint16>(headerBytes) : qFromBigEndian<qint64>(headerBytes);
            frame.parseStage = IncomingFrame::StageMaskKey;
            if (!acceptHeader(sink))
                return;
            break;
        }
        case IncomingFrame::StageMaskKey:
            if (frame.masked) {
                if (!gatherHeaderBytes(at, end, 4))
                    return;
                std::memcpy(frame.maskKey, headerBytes, 4);
            }
            frame.parseStage = IncomingFrame::StagePayload;
            payloadHave = 0;
            break;
        case IncomingFrame::StagePayload:
            takePayload(at, end);
            // Stops while the payload is incomplete, when the sink refuses to go on or a close
            // ends the stream, and when the frame allowance is used up.
            if (payloadHave < frame.payloadLength || !finishFrame(sink) || !frameDone())
                return;
            break;
        }
    }
}

bool WsFrameCodec::gatherHeaderBytes(const char*& at, const char* end, int needed)
{
    // A header part may arrive split across calls and is collected in headerBytes. headerHave is
    // reset once the part is whole, so the next part starts at offset zero.
    const qsizetype taken = qMin<qsizetype>(needed - headerHave, end - at);
    std::memcpy(headerBytes + headerHave, at, static_cast<size_t>(taken));
    at += taken;
    headerHave += static_cast<int>(taken);
    if (headerHave < needed)
        return false;
    headerHave = 0;
    return true;
}

// Checked as soon as each part of the header is in, so that no declared length is waited for
// (and buffered) unless the frame will be taken.
bool WsFrameCodec::acceptHeader(Sink& sink)
{
    if (!frame.isValid()) {
        fail(frame.opcode == OpClose ? Failure::BrokenCloseFrame : Failure::ProtocolError, sink);
        return false;
    }
    if (frame.isControl())
        return true;
    // messageFrames counts the non-final frames of the message in progress. A continuation is
    // therefore allowed only inside a message, and a new text or binary frame only outside one.
    if ((frame.opcode == OpContinuation) != (messageFrames > 0)) {
        fail(Failure::ProtocolError, sink);
        return false;
    }
    // Sizes are checked only at StageMaskKey, when the full length is known. With a second header
    // byte of 0xFE this runs after the two extended-length bytes, not after the first two. It
    // bounds the frame, the message so far plus this frame, and the fragment count.
    if (frame.parseStage == IncomingFrame::StageMaskKey
        && (frame.payloadLength > maxFrameSize || messageData.size() + frame.payloadLength > maxMessageSize
            || messageFrames >= MaxMessageFrames)) {
        fail(Failure::TooBig, sink);
        return false;
    }
    return true;
}

void WsFrameCodec::takePayload(const char*& at, const char* end)
{
    const qsizetype taken = static_cast<qsizetype>(qMin<qint64>(frame.payloadLength - payloadHave, end - at));
    const bool control = frame.isControl();
    // A discarded data frame's bytes are stepped over, and payloadHave still advances so the frame
    // ends in step.
    if (!control && discarding) {
        at += taken;
        payloadHave += taken;
        return;
    }
    QByteArray& target = control ? controlPayload : messageData;
    const qsizetype start = target.size();
    // The first reserve is capped at 64 KiB whatever the declared length, and later growth at
    // least doubles the capacity. A 1 MiB frame starts with room for 64 KiB and grows as its bytes
    // arrive.
    if (payloadHave == 0)
        target.reserve(start + static_cast<qsizetype>(qMin(frame.payloadLength, PayloadReserveBytes)));
    if (target.capacity() < start + taken)
        target.reserve(qMax(start + taken, 2 * target.capacity()));
    target.resize(start + taken);
    if (frame.masked) {
        // The key runs on from where the frame's previous bytes left it.
        uchar key[4];
        // The key is rotated by the bytes already unmasked: with payloadHave 5, key[0] is
        // maskKey[1], so the pattern continues across calls.
        for (int i = 0; i < 4; ++i)
            key[i] = frame.maskKey[(payloadHave + i) & 3];
        maskBytes(target.data() + start, at, taken, key);
    } else {
        std::memcpy(target.data() + start, at, static_cast<size_t>(taken));
    }
    at += taken;
    payloadHave += taken;
}

bool WsFrameCodec::finishFrame(Sink& sink)
{
    frame.parseStage = IncomingFrame::StageHeader;
    if (frame.isControl())
        return dispatchControl(sink);
    if (frame.opcode != OpContinuation)
        messageOpcode = frame.opcode;
    messageFrames = frame.fin ? 0 : messageFrames + 1;
    if (!frame.fin || discarding)
        return true;
    // Moving the buffer out leaves messageData empty for the next message, and the sink's answer
    // decides whether parsing goes on.
    return sink.receivedMessage(std::exchange(messageData, QByteArray()), messageOpcode == OpBinary);
}

bool WsFrameCodec::dispatchControl(Sink& sink)
{
    const QByteArray payload = std::exchange(controlPayload, QByteArray());
    switch (frame.opcode) {
    case OpClose:
        // Nothing the peer sends after its close frame counts.
        ended = true;
        sink.receivedClose(payload);
        // Returning false stops this call; ended keeps later calls from taking bytes.
        return false;
    case OpPing:
        return sink.receivedPing(payload);
    default:
        return sink.receivedPong(payload);
    }
}

// Version 0: 0x00 text 0xFF frames, and frames with a 7-bit-group length after a type with its
// high bit set. Each part is consumed as it arrives, within the frame and message limits.
void WsFrameCodec::consumeV0(const char*& at, const char* end, Sink& sink)
{
    while (at < end) {
        const V0Stage stageBefore = v0Stage;
        switch (v0Stage) {
        case V0FrameType: {
            const uchar code = static_cast<uchar>(*at++);
            // Type 0x00 starts text up to 0xFF, 0x01 to 0x7F start text that is skipped, 0x80 to
            // 0xFE close, and 0xFF starts a length-prefixed frame.
            if (code == 0x00) {
                v0Stage = V0Text;
            } else if (code < 0x80) {
                // Its end is the 0xFF, wherever the bytes were split on the way.
                v0Stage = V0UnknownText;
            } else if (code < 0xFF) {
                // A type that closes: what follows is read only to reach the peer's end.
                discardData();
                // A close type is counted as a frame here, because the stage never leaves
                // V0FrameType.
                if (!sink.receivedClose(QByteArray()) || !frameDone())
                    return;
            } else {
                v0Stage = V0Length;
                v0Remaining = 0;
                v0LengthBytes = 0;
            }
            break;
        }
        case V0Text:
            if (!readV0Text(at, end, sink))
                return;
            break;
        case V0UnknownText: {
            const void* textEnd = std::memchr(at, '\xFF', static_cast<size_t>(end - at));
            // Without a 0xFF the whole range is skipped and the stage stays, so the search goes on
            // in the next call.
            at = textEnd ? static_cast<const char*>(textEnd) + 1 : end;
            if (textEnd)
                v0Stage = V0FrameType;
            break;
        }
        case V0Length:
            if (!readV0Length(at, end, sink))
                return;
            break;
        case V0Skip: {
            // Length-prefixed payloads are only stepped over, never delivered.
            const qsizetype skipped = static_cast<qsizetype>(qMin<quint64>(v0Remaining, static_cast<quint64>(end - at)));
            at += skipped;
            v0Remaining -= static_cast<quint64>(skipped);
            if (v0Remaining == 0)
                v0Stage = V0FrameType;
            break;
        }
        }
        // Back at a frame type: a frame is complete.
        if (stageBefore != V0FrameType && v0Stage == V0FrameType && !frameDone())
            return;
    }
}

bool WsFrameCodec::readV0Text(const char*& at, const char* end, Sink& sink)
{
    const char* textEnd = static_cast<const char*>(std::memchr(at, '\xFF', static_cast<size_t>(end - at)));
    const qsizetype size = (textEnd ? textEnd : end) - at;
    // Counted while discarding as well: the limit holds until the peer's end.
    if (v0TextSize + size > maxMessageSize) {
        // Example: with maxMessageSize 1000 and 600 bytes already counted, 500 more bytes without
        // a 0xFF make 1100 and the stream fails.
        textBuffer.clear();
        fail(Failure::TooBig, sink);
        return false;
    }
    v0TextSize += size;
    if (!discarding)
        textBuffer.append(at, size);
    at += size;
    if (!textEnd)
        return true;
    ++at;
    v0Stage = V0FrameType;
    v0TextSize = 0;
    QByteArray text = std::exchange(textBuffer, QByteArray());
    // An empty frame delivers nothing.
    if (text.isEmpty() || discarding)
        return true;
    return sink.receivedMessage(std::move(text), false);
}

bool WsFrameCodec::readV0Length(const char*& at, const char* end, Sink& sink)
{
    while (at < end) {
        const uchar value = static_cast<uchar>(*at++);
        // The length is big-endian 7-bit groups, continued while the high bit is set: bytes 0x81
        // 0x00 give 1 * 128 + 0 = 128.
        v0Remaining = v0Remaining * 128 + (value & 0x7F);
        ++v0LengthBytes;
        // Too many groups, or a length beyond maxFrameSize, fails at once, before any payload is
        // waited for.
        if (v0LengthBytes > MaxV0LengthBytes || v0Remaining > static_cast<quint64>(maxFrameSize)) {
            fail(Failure::TooBig, sink);
            return false;
        }
        if (!(value & 0x80)) {
            v0Stage = v0Remaining == 0 ? V0FrameType : V0Skip;
            return true;
        }
    }
    return true;
}

std::optional<QByteArray> WsFrameCodec::encodeMessage(
    const QByteArray& data, bool binary, bool first, bool last, int maximum) const
{
    // In the RFC 6455 format the first piece carries the text or binary opcode and later ones
    // OpContinuation, so a whole message is first and last at once.
    if (protocolVersion != 0) {
        // Only the last frame of the last piece ends the message.
        return encodeFrames(data, first ? (binary ? OpBinary : OpText) : OpContinuation, outgoingKey(), maximum, last);
    }
    // Version-0 frames end at the first 0xFF, so they cannot carry binary data.
    if (binary)
        return std::nullopt;
    QByteArray frame;
    frame.reserve(data.size() + 2);
    // Version 0 has no fragments on the wire. The first piece opens the text with 0x00, the last
    // closes it with 0xFF, and pieces in between are raw bytes.
    if (first)
        frame.append('\x00');
    frame.append(data);
    if (last)
        frame.append('\xFF');
    return frame;
}

QByteArray WsFrameCodec::encodeControl(int opcode, const QByteArray& payload) const
{
    return encodeFrames(payload, opcode, outgoingKey(), 0);
}

QByteArray WsFrameCodec::encodeClose(quint16 statusCode, const QString& reason) const
{
    // Version 0 sends the same two bytes whatever the code and reason.
    if (protocolVersion == 0)
        return QByteArray("\xFF\x00", 2);
    QByteArray payload;
    // StatusNone (0) gives an empty payload; any other code gives two big-endian status bytes and
    // at most 123 bytes of reason.
    if (statusCode != 0) {
        uchar status[2];
        qToBigEndian(statusCode, status);
        payload.append(reinterpret_cast<const char*>(status), 2);
        payload.append(truncatedReason(reason));
    }
    return encodeControl(OpClose, payload);
}

QByteArray WsFrameCodec::outgoingKey() const
{
    // On a client, each encode call gets a new random key that all of its frames share; a server
    // sends unmasked.
    return client ? randomMaskKey() : QByteArray();
}

namespace {

// Cuts data into frames of at most maximum payload bytes (0 or less: the default) and hands each
// to appendFrame with its opcode and fin bit; with fin false the last frame leaves the message open.
template <typename AppendFrame>
void cutIntoFrames(const QByteArray& data, int opcode, int maximum, bool fin, AppendFrame appendFrame)
{
    if (maximum <= 0)
        maximum = WsFrameCodec::FramePayloadSize;
    // Makes one frame more than the whole multiples. At maximum 4, 10 bytes give 4, 4 and 2, and 8
    // bytes give 4, 4 and an empty last frame. Empty data gives one empty frame.
    const qsizetype count = data.size() / maximum + 1;
    for (qsizetype i = 0; i < count; ++i) {
        const bool last = i == count - 1;
        const qsizetype offset = i * maximum;
        const qsizetype size = last ? data.size() - offset : maximum;
        // Only the first frame carries the opcode, and only the last carries the fin bit, when fin
        // is set.
        appendFrame(data.constData() + offset, size, i == 0 ? opcode : WsFrameCodec::OpContinuation, last && fin);
    }
}

} // namespace

QList<QByteArray> WsFrameCodec::splitIntoFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum)
{
    uchar keyBytes[4] {};
    keyBytesOf(key, keyBytes);
    QList<QByteArray> frames;
    cutIntoFrames(data, opcode, maximum, true, [&](const char* payload, qsizetype size, int frameOpcode, bool fin) {
        QByteArray frame;
        appendFrame(frame, payload, size, frameOpcode, fin, key, keyBytes);
        frames.append(frame);
    });
    return frames;
}

QByteArray WsFrameCodec::encodeFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum, bool fin)
{
    uchar keyBytes[4] {};
    keyBytesOf(key, keyBytes);
    const qsizetype frameCount = data.size() / (maximum > 0 ? maximum : FramePayloadSize) + 1;
    QByteArray frames;
    frames.reserve(data.size() + frameCount * (4 + key.size()) + 10);
    cutIntoFrames(data, opcode, maximum, fin, [&](const char* payload, qsizetype size, int frameOpcode, bool frameFin) {
        appendFrame(frames, payload, size, frameOpcode, frameFin, key, keyBytes);
    });
    return frames;
}

QByteArray WsFrameCodec::buildFrameHeader(bool fin, int opcode, quint64 payloadLength, const QByteArray& key)
{
    QByteArray header;
    // 14 bytes at most: two header bytes, an eight-byte length and a four-byte key.
    header.reserve(14);
    appendFrameHeader(header, fin, opcode, payloadLength, key);
    return header;
}

QByteArray WsFrameCodec::applyMask(const QByteArray& data, const QByteArray& key)
{
    // An empty key leaves the data unmasked, as for frames a server sends.
    if (key.isEmpty())
        return data;
    uchar keyBytes[4] {};
    keyBytesOf(key, keyBytes);
    QByteArray result = data;
    maskBytes(result.data(), result.size(), keyBytes);
    return result;
}

QByteArray WsFrameCodec::randomMaskKey()
{
    const quint32 value = QRandomGenerator::system()->generate();
    return QByteArray(reinterpret_cast<const char*>(&value), 4);
}

} // namespace QtWebsocket
