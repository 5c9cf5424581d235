#pragma once

#include <QByteArray>

namespace QtWebsocket {

// The frame being read from the peer: header fields as they arrive, then the payload.
class IncomingFrame
{
public:
    enum Stage { StageHeader = 0, StageLength16 = 1, StageLength64 = 2, StageMaskKey = 3, StagePayload = 4 };

    // Opcodes 8 and above: close, ping, pong and the reserved control codes.
    bool isControl() const;
    // Reserved bits, reserved opcodes, control-frame rules and the top bit of the length.
    bool isValid() const;
    // Ready for the next header; the other fields are overwritten by it.
    void reset();
    QByteArray unmaskedPayload() const;

    int parseStage = StageHeader;
    bool fin = false;
    quint8 rsv = 0;
    bool masked = false;
    int opcode = 0;
    qint64 payloadLength = 0;
    uchar maskKey[4] {};
    QByteArray payload;
};

} // namespace QtWebsocket
