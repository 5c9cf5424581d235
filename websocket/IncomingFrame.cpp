/*
 * Classifies and checks a frame header against RFC 6455's rules.
 */
#include "IncomingFrame.h"

namespace QtWebsocket {

bool IncomingFrame::isControl() const
{
    return opcode >= 8;
}

bool IncomingFrame::isValid() const
{
    if (payloadLength < 0 || rsv != 0)
        return false;
    // Opcodes 3 to 7, and 11 and up, are reserved.
    if ((opcode >= 3 && opcode <= 7) || opcode >= 11)
        return false;
    if (isControl() && (!fin || payloadLength > 125))
        return false;
    return true;
}

} // namespace QtWebsocket
