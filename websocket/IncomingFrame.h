#pragma once

#include <QtGlobal>

namespace QtWebsocket {

// The header of the frame being read from the peer, its fields filled in as they arrive.
class IncomingFrame
{
public:
    enum Stage { StageHeader = 0, StageLength16 = 1, StageLength64 = 2, StageMaskKey = 3, StagePayload = 4 };

    // Opcodes 8 and above: close, ping, pong and the reserved control codes.
    bool isControl() const;
    // Reserved bits, reserved opcodes, control-frame rules and the top bit of the length.
    bool isValid() const;

    int parseStage = StageHeader;
    bool fin = false;
    quint8 rsv = 0;
    bool masked = false;
    int opcode = 0;
    qint64 payloadLength = 0;
    uchar maskKey[4] {};
};

} // namespace QtWebsocket
