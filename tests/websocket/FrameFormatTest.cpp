/*
 * Checks the bytes WsFrameCodec builds against fixed expectations: headers in each length form,
 * the split of messages into frames, masking with SampleKey or a random key, and the range of
 * QWsSocket's random helpers. splitIntoFrames takes data, opcode, mask key and frame size; an
 * empty key gives unmasked frames. readFrames parses the joined output back into WireFrame values,
 * so the tests compare headers and payloads frame by frame.
 */
#include "QWsSocket.h"
#include "TestFrames.h"
#include "WsFrameCodec.h"

#include <gtest/gtest.h>

using QtWebsocket::QWsSocket;
using QtWebsocket::WsFrameCodec;

namespace {

// Joins the frames into the byte stream they make on the wire.
QByteArray joined(const QList<QByteArray>& frames)
{
    QByteArray all;
    for (const QByteArray& frame : frames)
        all += frame;
    return all;
}

} // namespace

// The examples of RFC 6455 section 5.7.
TEST(FrameFormat, BuildsTheRfcExamples)
{
    // A frame size of 0 gives the 1400-byte split seen in the split test, so "Hello" stays a
    // single frame.
    EXPECT_EQ(joined(WsFrameCodec::splitIntoFrames("Hello", 1, QByteArray(), 0)),
        bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}));
    EXPECT_EQ(joined(WsFrameCodec::splitIntoFrames("Hello", 1, SampleKey, 0)),
        bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    // With a frame size of 3, 5 bytes become a text frame of 3 with FIN clear (0x01) and a final
    // continuation frame of 2 (0x80).
    EXPECT_EQ(joined(WsFrameCodec::splitIntoFrames("Hello", 1, QByteArray(), 3)),
        bytes({0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f}));
    // Opcode 10 is carried into the header as 0x8A, with the same masking as the text frame.
    EXPECT_EQ(joined(WsFrameCodec::splitIntoFrames("Hello", 10, SampleKey, 0)),
        bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    // 256 does not fit the 7-bit form, so 0x7E is followed by the length in two bytes, 0x01 0x00;
    // 65536 needs 0x7F and eight bytes.
    EXPECT_EQ(WsFrameCodec::buildFrameHeader(true, 2, 256, QByteArray()), bytes({0x82, 0x7E, 0x01, 0x00}));
    EXPECT_EQ(WsFrameCodec::buildFrameHeader(true, 2, 65536, QByteArray()),
        bytes({0x82, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}));
}

// Each size as one frame, with the length in its 7-bit, 16-bit or 64-bit form.
TEST(FrameFormat, HeaderAndPayloadBytesForEachLengthForm)
{
    struct Size {
        int size;
        QByteArray lengthBytes;
    };
    // 1400 is 0x0578 and 65535 the largest 16-bit length; 65536 is the first length that needs 64
    // bits.
    const QList<Size> sizes {
        {0, bytes({0x00})},
        {125, bytes({0x7D})},
        {126, bytes({0x7E, 0x00, 0x7E})},
        {1400, bytes({0x7E, 0x05, 0x78})},
        {65535, bytes({0x7E, 0xFF, 0xFF})},
        {65536, bytes({0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00})},
    };
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.size);
        // The byte values follow i * 7 modulo 256, so a key applied at the wrong offset changes
        // the result.
        QByteArray data(size.size, '\0');
        for (int i = 0; i < size.size; ++i)
            data[i] = static_cast<char>(i * 7);

        // A frame size of 1 << 20 keeps every size here in one frame.
        const QList<QByteArray> plain = WsFrameCodec::splitIntoFrames(data, 2, QByteArray(), 1 << 20);
        ASSERT_EQ(plain.size(), 1);
        EXPECT_EQ(plain.at(0), bytes({0x82}) + size.lengthBytes + data);

        const QList<QByteArray> masked = WsFrameCodec::splitIntoFrames(data, 2, SampleKey, 1 << 20);
        ASSERT_EQ(masked.size(), 1);
        QByteArray maskedLength = size.lengthBytes;
        // The mask bit goes on the first length byte only; the extended length bytes stay as they
        // are, and the 4 key bytes come before the payload, whose byte i is XORed with key byte i
        // % 4.
        maskedLength[0] = static_cast<char>(maskedLength.at(0) | 0x80);
        QByteArray maskedPayload = data;
        for (int i = 0; i < size.size; ++i)
            maskedPayload[i] = static_cast<char>(data.at(i) ^ SampleKey.at(i % 4));
        EXPECT_EQ(masked.at(0), bytes({0x82}) + maskedLength + SampleKey + maskedPayload);
    }
}

TEST(FrameFormat, SplitsMessagesIntoFramesOf1400Bytes)
{
    struct Split {
        int size;
        QList<QByteArray> headers;
    };
    // 1399 fits in one frame; exactly 1400 gives a full frame and then an empty final continuation
    // (0x80 0x00); 2801 is 1400 + 1400 + 1. 130 goes into the 16-bit form as 0x0082, and 125 is
    // the largest 7-bit length.
    const QList<Split> splits {
        {1399, {bytes({0x81, 0x7E, 0x05, 0x77})}},
        {1400, {bytes({0x01, 0x7E, 0x05, 0x78}), bytes({0x80, 0x00})}},
        {2801, {bytes({0x01, 0x7E, 0x05, 0x78}), bytes({0x00, 0x7E, 0x05, 0x78}), bytes({0x80, 0x01})}},
        {130, {bytes({0x81, 0x7E, 0x00, 0x82})}},
        {125, {bytes({0x81, 0x7D})}},
    };
    for (const Split& split : splits) {
        SCOPED_TRACE(split.size);
        const QByteArray data = utf8Text(split.size);
        const QList<WireFrame> frames = readFrames(joined(WsFrameCodec::splitIntoFrames(data, 1, QByteArray(), 0)));
        ASSERT_EQ(frames.size(), split.headers.size());
        QByteArray payloads;
        for (qsizetype i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames.at(i).header, split.headers.at(i));
            payloads += frames.at(i).payload;
        }
        EXPECT_EQ(payloads, data);
    }
}

TEST(FrameFormat, EveryFrameOfAMessageMasksFromKeyByteZero)
{
    const QByteArray data = utf8Text(3000);
    // 3000 bytes split into 1400 + 1400 + 200. Every frame carries SampleKey, and the joined
    // payloads match the data only if masking starts again at key byte 0 in each frame.
    const QList<WireFrame> frames = readFrames(joined(WsFrameCodec::splitIntoFrames(data, 2, SampleKey, 0)));
    ASSERT_EQ(frames.size(), 3);
    for (const WireFrame& frame : frames) {
        EXPECT_TRUE(frame.masked);
        EXPECT_EQ(frame.key, SampleKey);
    }
    EXPECT_EQ(frames.at(0).payload + frames.at(1).payload + frames.at(2).payload, data);
}

TEST(FrameFormat, ApplyMaskCountsMissingKeyBytesAsZeroAndUnmasksWhatItMasked)
{
    // An empty key leaves the data unchanged.
    EXPECT_EQ(WsFrameCodec::applyMask("abc", QByteArray()), QByteArray("abc"));
    // A 2-byte key acts like one padded with zeros: 0x10 ^ 0x01 = 0x11, 0x10 ^ 0x02 = 0x12, bytes
    // 2 and 3 stay 0x10, and byte 4 wraps to key byte 0 again, giving 0x11.
    EXPECT_EQ(WsFrameCodec::applyMask(bytes({0x10, 0x10, 0x10, 0x10, 0x10}), bytes({0x01, 0x02})),
        bytes({0x11, 0x12, 0x10, 0x10, 0x11}));
    // Lengths around the 8-byte words the mask works on.
    for (int size : {0, 1, 7, 8, 9, 15, 16, 17, 1000}) {
        // The sizes lie on both sides of multiples of 8, where whole 8-byte words give way to
        // single bytes.
        const QByteArray data = utf8Text(size);
        const QByteArray masked = WsFrameCodec::applyMask(data, SampleKey);
        for (int i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<char>(masked.at(i) ^ SampleKey.at(i % 4)), data.at(i)) << size << " " << i;
    }
}

TEST(FrameFormat, LengthsBeyond31BitsKeepThe64BitForm)
{
    // 0x100000000 is 2^32, so the 1 lands in the fourth of the eight length bytes.
    EXPECT_EQ(WsFrameCodec::buildFrameHeader(true, 2, Q_UINT64_C(0x100000000), QByteArray()),
        bytes({0x82, 0x7F, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST(FrameFormat, HeaderWithAKeyOfAnotherLengthIsUnmasked)
{
    // A key of 3 bytes is not used: the header has no mask bit and no key bytes.
    EXPECT_EQ(WsFrameCodec::buildFrameHeader(true, 9, 0, bytes({1, 2, 3})), bytes({0x89, 0x00}));
}

TEST(FrameFormat, RandomHelpersStayInTheirRanges)
{
    bool seen[256] {};
    quint8 low = 255;
    quint8 high = 0;
    for (int i = 0; i < 20000; ++i) {
        // 20,000 draws with bounds (0, 0) have to hit all 256 byte values.
        seen[QWsSocket::randomByte(0, 0)] = true;
        // The bounds (10, 2) are given in reverse order; the draws must still cover 2 to 10, both
        // ends included.
        const quint8 swapped = QWsSocket::randomByte(10, 2);
        low = std::min(low, swapped);
        high = std::max(high, swapped);
        const quint32 wide = QWsSocket::randomUInt32(70000, 70002);
        ASSERT_GE(wide, 70000u);
        ASSERT_LE(wide, 70002u);
    }
    EXPECT_TRUE(std::all_of(std::begin(seen), std::end(seen), [](bool value) { return value; }));
    EXPECT_EQ(low, 2);
    EXPECT_EQ(high, 10);
    EXPECT_EQ(WsFrameCodec::randomMaskKey().size(), 4);
    // Two mask keys drawn one after the other have to differ.
    EXPECT_NE(WsFrameCodec::randomMaskKey(), WsFrameCodec::randomMaskKey());
}
