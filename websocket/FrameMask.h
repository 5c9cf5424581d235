#pragma once

#include <QtGlobal>

namespace QtWebsocket {

// Writes byte i of in XOR key byte (i mod 4) to byte i of out; out may be in. Works on 8-byte
// words where it can, since payloads of many kilobytes pass through here on every message.
void maskBytes(char* out, const char* in, qsizetype size, const uchar key[4]);

inline void maskBytes(char* data, qsizetype size, const uchar key[4])
{
    maskBytes(data, data, size, key);
}

} // namespace QtWebsocket
