#include "FrameMask.h"

#include <cstring>

namespace QtWebsocket {

void maskBytes(char* out, const char* in, qsizetype size, const uchar key[4])
{
    // Every word starts at a multiple of 8, so the key lines up the same way in each.
    uchar wideKeyBytes[8];
    std::memcpy(wideKeyBytes, key, 4);
    std::memcpy(wideKeyBytes + 4, key, 4);
    quint64 wideKey;
    std::memcpy(&wideKey, wideKeyBytes, 8);

    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 word;
        std::memcpy(&word, in + i, 8);
        word ^= wideKey;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < size; ++i)
        out[i] = static_cast<char>(in[i] ^ key[i & 3]);
}

} // namespace QtWebsocket
