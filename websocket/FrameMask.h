#pragma once

#include <QtGlobal>

namespace QtWebsocket {

// XORs byte i of the data with key byte (i mod 4), in place. Works on 8-byte words where it can,
// since payloads of many kilobytes pass through here on every message.
void maskBytes(char* data, qsizetype size, const uchar key[4]);

} // namespace QtWebsocket
