#pragma once

#include "IncomingFrame.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <limits>
#include <optional>

namespace QtWebsocket {

// The WebSocket framing of one connection without its transport: bytes from the peer go in and
// come out as messages, control frames and protocol failures; messages and control frames to
// send come out as bytes. Version 13 is RFC 6455's framing; version 0 the older one of 0x00 text
// 0xFF frames and length-prefixed frames.
class WsFrameCodec
{
public:
    enum Opcode { OpContinuation = 0, OpText = 1, OpBinary = 2, OpClose = 8, OpPing = 9, OpPong = 10 };
    // Why the peer's bytes cannot be read on. A close frame that breaks the rules still means the
    // peer is closing.
    enum class Failure { ProtocolError, BrokenCloseFrame, TooBig };

    // What the peer's bytes say, reported as soon as each is complete. A report returns whether
    // reading goes on; after a failure it never does.
    class Sink
    {
    public:
        virtual bool receivedMessage(QByteArray message, bool binary) = 0;
        virtual bool receivedPing(const QByteArray& payload) = 0;
        virtual bool receivedPong(const QByteArray& payload) = 0;
        // Version 13: the payload of the peer's close frame. Version 0: a frame type that closes,
        // without a payload.
        virtual bool receivedClose(const QByteArray& payload) = 0;
        virtual void receiveFailed(Failure failure) = 0;

    protected:
        ~Sink() = default;
    };

    // Payload bytes per frame of an outgoing message.
    static constexpr int FramePayloadSize = 1400;
    // Larger frames and messages fail with TooBig; the peer's declared length is never buffered
    // beyond these.
    static constexpr qint64 DefaultMaxFrameSize = 16 * 1024 * 1024;
    static constexpr qint64 DefaultMaxMessageSize = 16 * 1024 * 1024;
    // Frames of one message, so that frames without payload cannot go on for ever; a message of
    // the largest size in frames of FramePayloadSize stays below it. More fail with TooBig.
    static constexpr int MaxMessageFrames = 16384;

    // How far one call of consume got.
    struct Progress {
        qsizetype bytes = 0;
        int frames = 0;
    };

    // version 0 selects the version-0 framing, any other the RFC 6455 one. A client masks what it
    // sends; a server does not.
    explicit WsFrameCodec(int version = 13, bool client = false);

    int version() const { return protocolVersion; }
    void setClient(bool value) { client = value; }
    void setMaxFrameSize(qint64 bytes) { maxFrameSize = bytes; }
    void setMaxMessageSize(qint64 bytes) { maxMessageSize = bytes; }

    // Reads the bytes, reporting to the sink, until they are used up, maxFrames frames are
    // complete, the sink stops reading or the stream has ended (a failure, or a version-13 close
    // frame: nothing after it is read). Bytes not read are for a later call.
    Progress consume(const char* data, qsizetype size, Sink& sink, int maxFrames = std::numeric_limits<int>::max());
    // From now on data frames are read only to reach the peer's close, and dropped; a message
    // begun is dropped too. Control frames are still reported.
    void discardData();
    // Ready for a new connection's stream; role and limits stay.
    void reset();
    // The memory held for the message and frame being read, not yet complete; 0 between messages.
    qint64 heldBytes() const { return messageData.capacity() + controlPayload.capacity() + textBuffer.capacity(); }

    // The frames of a message, or of one piece of a message sent in pieces (first opens it, last
    // ends it), with at most maximum payload bytes each. Nothing when this framing cannot carry
    // it: version 0 has no binary messages.
    std::optional<QByteArray> encodeMessage(const QByteArray& data, bool binary, bool first, bool last, int maximum) const;
    QByteArray encodeControl(int opcode, const QByteArray& payload) const;
    // The closing frame; statusCode 0 sends none (nor a reason), and a reason is cut at a
    // character boundary to fit the frame.
    QByteArray encodeClose(quint16 statusCode, const QString& reason) const;

    // A message as frames of at most maximum payload bytes (0 or less: FramePayloadSize), masked
    // with a 4-byte key and unmasked with none.
    static QList<QByteArray> splitIntoFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum);
    // The frames of splitIntoFrames one after another in one buffer; with fin false the last frame
    // does not end the message.
    static QByteArray encodeFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum, bool fin = true);
    static QByteArray buildFrameHeader(bool fin, int opcode, quint64 payloadLength, const QByteArray& key);
    // Byte i XOR key byte (i mod 4); missing key bytes count as 0.
    static QByteArray applyMask(const QByteArray& data, const QByteArray& key);
    static QByteArray randomMaskKey();

private:
    enum V0Stage { V0FrameType, V0Text, V0UnknownText, V0Length, V0Skip };

    void consumeV13(const char*& at, const char* end, Sink& sink);
    void consumeV0(const char*& at, const char* end, Sink& sink);
    // Counts a complete frame; false once the call's frames are all read.
    bool frameDone();
    // Reading ends here.
    void fail(Failure failure, Sink& sink);
    // Gathers a header stage's bytes across calls; true once they are all in.
    bool gatherHeaderBytes(const char*& at, const char* end, int needed);
    bool acceptHeader(Sink& sink);
    // Payload bytes to the message or the control frame, unmasked on the way.
    void takePayload(const char*& at, const char* end);
    bool finishFrame(Sink& sink);
    bool dispatchControl(Sink& sink);
    bool readV0Text(const char*& at, const char* end, Sink& sink);
    bool readV0Length(const char*& at, const char* end, Sink& sink);
    QByteArray outgoingKey() const;

    int protocolVersion;
    bool client;
    qint64 maxFrameSize = DefaultMaxFrameSize;
    qint64 maxMessageSize = DefaultMaxMessageSize;
    bool ended = false;
    bool discarding = false;
    int framesAllowed = 0;
    int framesDone = 0;

    IncomingFrame frame;
    uchar headerBytes[8] {};
    int headerHave = 0;
    qint64 payloadHave = 0;
    QByteArray controlPayload;
    QByteArray messageData;
    int messageOpcode = OpText;
    // Frames of the message being read, before the one being read: a continuation is due while
    // there are any.
    int messageFrames = 0;

    V0Stage v0Stage = V0FrameType;
    quint64 v0Remaining = 0;
    int v0LengthBytes = 0;
    // The text frame being read; counted also while its bytes are discarded.
    QByteArray textBuffer;
    qint64 v0TextSize = 0;
};

} // namespace QtWebsocket
