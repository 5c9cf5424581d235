/*
 * Checks WsFrameCodec's reading and writing for protocol versions 13 and 0. A table of receive
 * cases pairs wire input with the events a recording sink should log, each event one line of kind
 * and hex payload. Every case is fed whole, byte by byte and in seeded random chunks, so results
 * must not depend on how reads are split. Further tests cover discarding after the socket's own
 * close, a sink that stops reading, reset, encoding of message pieces and closes, and a client's
 * masked frames read back by a server codec.
 */
#include "TestFrames.h"
#include "WsFrameCodec.h"

#include <gtest/gtest.h>
#include <random>
#include <string>

using QtWebsocket::WsFrameCodec;
using Failure = WsFrameCodec::Failure;

namespace {

// Each report as one line, payloads in hex, so that a failed comparison reads well.
std::string event(const char* kind, const QByteArray& payload)
{
    // Hex bytes are joined by spaces: event("text", "Hi") gives "text 48 69", and an empty payload
    // leaves "text " with its trailing space.
    return std::string(kind) + " " + payload.toHex(' ').toStdString();
}
std::string text(const QByteArray& data)
{
    return event("text", data);
}
std::string binary(const QByteArray& data)
{
    return event("binary", data);
}
std::string ping(const QByteArray& data)
{
    return event("ping", data);
}
std::string pong(const QByteArray& data)
{
    return event("pong", data);
}
std::string closed(const QByteArray& data = QByteArray())
{
    return event("close", data);
}
std::string failed(Failure failure)
{
    switch (failure) {
    case Failure::ProtocolError:
        return "failed protocol error";
    case Failure::BrokenCloseFrame:
        return "failed broken close frame";
    case Failure::TooBig:
        return "failed too big";
    }
    // Reached only for a value outside the three named failures.
    return "failed";
}

class RecordingSink : public WsFrameCodec::Sink
{
public:
    // Every report returns true, so the codec keeps reading; StopAfterFirst below overrides this.
    bool receivedMessage(QByteArray message, bool isBinary) override
    {
        events.push_back(isBinary ? binary(message) : text(message));
        return true;
    }
    bool receivedPing(const QByteArray& payload) override
    {
        events.push_back(ping(payload));
        return true;
    }
    bool receivedPong(const QByteArray& payload) override
    {
        events.push_back(pong(payload));
        return true;
    }
    bool receivedClose(const QByteArray& payload) override
    {
        events.push_back(closed(payload));
        return true;
    }
    void receiveFailed(Failure failure) override { events.push_back(failed(failure)); }

    std::vector<std::string> events;
};

// Whole is one consume call; the other two split the same input, to check that state carries
// across calls.
enum class Feed { Whole, ByteByByte, RandomChunks };

void feed(WsFrameCodec& codec, RecordingSink& sink, const QByteArray& input, Feed mode, unsigned seed)
{
    if (mode == Feed::Whole) {
        codec.consume(input.constData(), input.size(), sink);
        return;
    }
    // Seeded per case, so a failing split repeats on every run.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> chunkSize(1, 9);
    for (qsizetype at = 0; at < input.size();) {
        // Draws 1 to 9 bytes and clips the last piece: with 5 bytes left and a draw of 9, 5 are
        // fed.
        const qsizetype size = qMin<qsizetype>(mode == Feed::ByteByByte ? 1 : chunkSize(random), input.size() - at);
        codec.consume(input.constData() + at, size, sink);
        at += size;
    }
}

struct ReceiveCase {
    const char* name;
    int version;
    QByteArray input;
    std::vector<std::string> events;
    // The codec's defaults, unless a case sets both limits.
    qint64 maxFrame = WsFrameCodec::DefaultMaxFrameSize;
    qint64 maxMessage = WsFrameCodec::DefaultMaxMessageSize;
};

std::vector<ReceiveCase> receiveCases()
{
    const QByteArray payload125 = utf8Text(125);
    // 70000 bytes is past 65535, so this payload needs the 64-bit length form.
    const QByteArray long64k = utf8Text(70000);
    // Each case gives a name, the protocol version, the wire input and the expected events,
    // optionally followed by maxFrame and maxMessage. With limits 100 and 150, the fragmented case
    // fails although each frame is at most 100 bytes, since 100 plus 51 makes 151. The version 0
    // limit cases use maxMessage 8: eight bytes pass and nine fail, after the earlier eight-byte
    // text was delivered.
    return {
        {"masked text", 13, peerFrame(0x81, "Hello"), {text("Hello")}},
        {"unmasked text", 13, peerFrame(0x81, "Hello", false), {text("Hello")}},
        {"binary with zero bytes", 13, peerFrame(0x82, bytes({0, 'a', 0, 0xFF})), {binary(bytes({0, 'a', 0, 0xFF}))}},
        {"text with a zero byte is passed on whole", 13, peerFrame(0x81, QByteArray("ab\0cd", 5)),
            {text(QByteArray("ab\0cd", 5))}},
        {"empty text and empty binary", 13, peerFrame(0x81, "") + peerFrame(0x82, ""), {text(""), binary("")}},
        {"two messages in one read", 13, peerFrame(0x81, "one") + peerFrame(0x82, "two"), {text("one"), binary("two")}},
        {"three fragments", 13, peerFrame(0x01, "Hel") + peerFrame(0x00, "lo, ") + peerFrame(0x80, "world"),
            {text("Hello, world")}},
        {"ping between fragments", 13,
            peerFrame(0x01, "Hel") + peerFrame(0x89, "are you there") + peerFrame(0x80, "lo"),
            {ping("are you there"), text("Hello")}},
        {"16-bit length holding 125", 13, bytes({0x81, 0xFE, 0x00, 0x7D}) + peerFrame(0x81, payload125).mid(2),
            {text(payload125)}},
        {"64-bit length", 13, peerFrame(0x82, long64k), {binary(long64k)}},
        {"pong before any ping", 13, peerFrame(0x8A, ""), {pong("")}},
        {"close from the peer", 13, peerFrame(0x88, bytes({0x03, 0xE8}) + "bye"),
            {closed(bytes({0x03, 0xE8}) + "bye")}},
        {"close, then more data", 13, peerFrame(0x88, "") + peerFrame(0x81, "late"), {closed()}},
        {"continuation first", 13, peerFrame(0x80, "abc"), {failed(Failure::ProtocolError)}},
        {"new text inside a fragmented message", 13, peerFrame(0x01, "a") + peerFrame(0x81, "b"),
            {failed(Failure::ProtocolError)}},
        {"RSV1 set", 13, peerFrame(0xC1, "x"), {failed(Failure::ProtocolError)}},
        {"reserved opcode 3", 13, peerFrame(0x83, "x"), {failed(Failure::ProtocolError)}},
        {"reserved control opcode 11", 13, peerFrame(0x8B, ""), {failed(Failure::ProtocolError)}},
        {"close without FIN", 13, peerFrame(0x08, ""), {failed(Failure::BrokenCloseFrame)}},
        {"ping of 126 bytes", 13, peerFrame(0x89, QByteArray(126, 'p')), {failed(Failure::ProtocolError)}},
        {"close longer than 125 bytes", 13, peerFrame(0x88, QByteArray(126, 'c')), {failed(Failure::BrokenCloseFrame)}},
        {"length with its top bit set", 13, bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}),
            {failed(Failure::ProtocolError)}},
        {"2^62-byte payload", 13, bytes({0x82, 0xFF, 0x40, 0, 0, 0, 0, 0, 0, 0}) + SampleKey + "data",
            {failed(Failure::TooBig)}},
        {"a message before a protocol error still arrives", 13, peerFrame(0x81, "ok") + peerFrame(0x83, ""),
            {text("ok"), failed(Failure::ProtocolError)}},
        {"nothing is read after a failure", 13, peerFrame(0x83, "") + peerFrame(0x81, "late"),
            {failed(Failure::ProtocolError)}},
        {"frame at the limit", 13, peerFrame(0x82, QByteArray(100, 'f')), {binary(QByteArray(100, 'f'))}, 100, 1000},
        {"frame over the limit", 13, peerFrame(0x82, QByteArray(101, 'f')), {failed(Failure::TooBig)}, 100, 1000},
        {"message over the limit", 13, peerFrame(0x02, QByteArray(100, 'f')) + peerFrame(0x80, QByteArray(51, 'g')),
            {failed(Failure::TooBig)}, 100, 150},
        {"control frames count towards no limit", 13, peerFrame(0x89, QByteArray(20, 'p')), {ping(QByteArray(20, 'p'))},
            10, 10},

        {"version 0 text", 0, bytes({0x00}) + "abc" + bytes({0xFF}), {text("abc")}},
        {"version 0 texts back to back, the empty one delivers nothing", 0,
            bytes({0x00, 'a', 0xFF, 0x00, 0xFF, 0x00, 'b', 0xFF}), {text("a"), text("b")}},
        {"version 0 closing pair is discarded", 0, bytes({0xFF, 0x00}), {}},
        {"version 0 length frame is skipped", 0,
            bytes({0xFF, 0x81, 0x00}) + QByteArray(128, 'q') + bytes({0x00, 'x', 0xFF}), {text("x")}},
        {"version 0 unknown text type skipped to its end", 0,
            bytes({0x05, 'a', 0x00, 'b', 0xFF, 0x00, 'h', 'i', 0xFF}), {text("hi")}},
        {"version 0 frame type 0x85 closes and later text is dropped", 0, bytes({0x85, 0x00, 'x', 0xFF}), {closed()}},
        {"version 0 close, then an endless length", 0, bytes({0x85, 0xFF}) + QByteArray(12, '\x81'),
            {closed(), failed(Failure::TooBig)}},
        {"version 0 endless length", 0, bytes({0xFF}) + QByteArray(12, '\x81'), {failed(Failure::TooBig)}},
        {"version 0 text at the message limit", 0, bytes({0x00}) + "12345678" + bytes({0xFF}), {text("12345678")},
            100, 8},
        {"version 0 text over the message limit", 0,
            bytes({0x00}) + "12345678" + bytes({0xFF, 0x00}) + "123456789", {text("12345678"), failed(Failure::TooBig)},
            100, 8},
        {"version 0 length over the frame limit", 0, bytes({0xFF, 0x81, 0x01}), {failed(Failure::TooBig)}, 128, 1000},
    };
}

} // namespace

TEST(WsFrameCodec, CaseTableFedWholeByteByByteAndInRandomChunks)
{
    const std::vector<ReceiveCase> cases = receiveCases();
    for (Feed mode : {Feed::Whole, Feed::ByteByByte, Feed::RandomChunks}) {
        // The seed restarts at 1 for each mode and rises per case, so each case gets its own
        // split, and that split repeats between runs.
        unsigned seed = 1;
        for (const ReceiveCase& testCase : cases) {
            // The mode is printed as its number: 0 whole, 1 byte by byte, 2 random chunks.
            SCOPED_TRACE(testing::Message() << testCase.name << ", feed mode " << static_cast<int>(mode));
            // A fresh codec and sink per case, so nothing carries over from an earlier case or
            // mode.
            WsFrameCodec codec(testCase.version);
            codec.setMaxFrameSize(testCase.maxFrame);
            codec.setMaxMessageSize(testCase.maxMessage);
            RecordingSink sink;
            feed(codec, sink, testCase.input, mode, seed++);
            EXPECT_EQ(sink.events, testCase.events);
        }
    }
}

// The socket has sent its close: only the peer's close matters, but the limits still hold.
TEST(WsFrameCodec, DiscardingDropsDataButReportsControlFrames)
{
    struct Discard {
        const char* name;
        int version;
        QByteArray before;
        QByteArray after;
        std::vector<std::string> events;
    };
    // before is read normally, then discardData is called, then after is read. In the first case
    // the rest of the begun message and the text x are dropped, while the ping and the close are
    // still reported; the version 0 text bytes leave no event at all.
    const QList<Discard> discards {
        {"message begun before", 13, peerFrame(0x01, "Hel"),
            peerFrame(0x80, "lo") + peerFrame(0x89, "p") + peerFrame(0x81, "x") + peerFrame(0x88, ""),
            {ping("p"), closed()}},
        {"frame over the limit", 13, {}, peerFrame(0x82, QByteArray(101, 'f')), {failed(Failure::TooBig)}},
        {"version 0 text", 0, bytes({0x00, 'a'}), bytes({'b', 0xFF, 0x00, 'c', 0xFF}), {}},
        {"version 0 text over the limit", 0, {}, bytes({0x00}) + QByteArray(101, 't'), {failed(Failure::TooBig)}},
    };
    for (const Discard& discard : discards) {
        SCOPED_TRACE(discard.name);
        WsFrameCodec codec(discard.version);
        // Both limits are 100, so the 101-byte inputs must still fail with TooBig while
        // discarding.
        codec.setMaxFrameSize(100);
        codec.setMaxMessageSize(100);
        RecordingSink sink;
        codec.consume(discard.before.constData(), discard.before.size(), sink);
        codec.discardData();
        codec.consume(discard.after.constData(), discard.after.size(), sink);
        EXPECT_EQ(sink.events, discard.events);
    }
}

TEST(WsFrameCodec, ReadingStopsWhenTheSinkSaysSo)
{
    class StopAfterFirst : public RecordingSink
    {
    public:
        bool receivedMessage(QByteArray message, bool isBinary) override
        {
            RecordingSink::receivedMessage(std::move(message), isBinary);
            // After the first message events.size() is 1, so this returns false and the codec must
            // not report "two".
            return events.size() > 1;
        }
    } sink;
    WsFrameCodec codec;
    const QByteArray input = peerFrame(0x81, "one") + peerFrame(0x81, "two");
    codec.consume(input.constData(), input.size(), sink);
    EXPECT_EQ(sink.events, std::vector<std::string> {text("one")});
}

TEST(WsFrameCodec, ResetStartsAFreshStream)
{
    // Three states to reset from: a frame cut after four bytes, a failure on reserved opcode 3,
    // and a received close.
    for (const QByteArray& before : {peerFrame(0x81, "half").left(4), peerFrame(0x83, ""), peerFrame(0x88, "")}) {
        SCOPED_TRACE(before.toHex().toStdString());
        WsFrameCodec codec;
        RecordingSink sink;
        codec.consume(before.constData(), before.size(), sink);
        codec.reset();
        // Drops what came before the reset, so only the fresh frame is checked.
        sink.events.clear();
        const QByteArray fresh = peerFrame(0x81, "fresh");
        codec.consume(fresh.constData(), fresh.size(), sink);
        EXPECT_EQ(sink.events, std::vector<std::string> {text("fresh")});
    }
}

TEST(WsFrameCodec, EncodesMessagePiecesAndClosesForEachVersion)
{
    struct Encoding {
        const char* name;
        int version;
        QByteArray data;
        bool binary;
        bool first;
        bool last;
        // std::nullopt is what encodeMessage must return when it cannot encode the piece, as for a
        // binary in version 0.
        std::optional<QByteArray> expected;
    };
    const QList<Encoding> encodings {
        {"whole text", 13, "Hi", false, true, true, bytes({0x81, 0x02, 'H', 'i'})},
        {"first binary piece", 13, "Hi", true, true, false, bytes({0x02, 0x02, 'H', 'i'})},
        {"middle piece", 13, "Hi", true, false, false, bytes({0x00, 0x02, 'H', 'i'})},
        {"last piece", 13, "Hi", false, false, true, bytes({0x80, 0x02, 'H', 'i'})},
        {"version 0 whole text", 0, "Hi", false, true, true, bytes({0x00, 'H', 'i', 0xFF})},
        {"version 0 first piece", 0, "Hi", false, true, false, bytes({0x00, 'H', 'i'})},
        {"version 0 middle piece", 0, "Hi", false, false, false, QByteArray("Hi")},
        {"version 0 last piece", 0, "Hi", false, false, true, bytes({'H', 'i', 0xFF})},
        {"version 0 has no binary", 0, "Hi", true, true, true, std::nullopt},
    };
    for (const Encoding& encoding : encodings) {
        SCOPED_TRACE(encoding.name);
        const WsFrameCodec codec(encoding.version);
        // Version 0 pieces differ: only the first carries the leading 0x00 and only the last the
        // trailing 0xFF, so a middle piece is the bare data.
        EXPECT_EQ(codec.encodeMessage(encoding.data, encoding.binary, encoding.first, encoding.last, 0), encoding.expected);
    }
    // The close payload is the code in big-endian order, 1000 as 0x03 0xE8, followed by the
    // reason.
    EXPECT_EQ(WsFrameCodec(13).encodeClose(1000, "bye"), bytes({0x88, 0x05, 0x03, 0xE8, 'b', 'y', 'e'}));
    // Code 0 gives a close frame with no payload; the reason is dropped.
    EXPECT_EQ(WsFrameCodec(13).encodeClose(0, "ignored"), bytes({0x88, 0x00}));
    // A version 0 close is the same two bytes whatever the code and reason.
    EXPECT_EQ(WsFrameCodec(0).encodeClose(1000, "bye"), bytes({0xFF, 0x00}));
    EXPECT_EQ(WsFrameCodec(13).encodeControl(WsFrameCodec::OpPong, "p"), bytes({0x8A, 0x01, 'p'}));
}

// What a client codec sends, a server codec reads back: every frame masked, with a fresh key.
TEST(WsFrameCodec, ClientFramesAreMaskedAndReadBackByAServer)
{
    // A second argument of true makes a client codec, which masks; the server codec below is built
    // with false.
    const WsFrameCodec client(13, true);
    const QByteArray message = utf8Text(3000);
    const QByteArray wire = *client.encodeMessage(message, false, true, true, 0) + client.encodeControl(WsFrameCodec::OpPing, "p")
        + client.encodeClose(1001, "going");
    const QList<WireFrame> frames = readFrames(wire);
    // The count is checked before the loop, which then requires the mask bit on every frame.
    ASSERT_EQ(frames.size(), 5);
    for (const WireFrame& frame : frames)
        EXPECT_TRUE(frame.masked);

    WsFrameCodec server(13, false);
    RecordingSink sink;
    server.consume(wire.constData(), wire.size(), sink);
    // The server codec unmasks everything and reports one text, the ping, and the close with 1001
    // as 0x03 0xE9.
    EXPECT_EQ(sink.events, (std::vector<std::string> {text(message), ping("p"), closed(bytes({0x03, 0xE9}) + "going")}));
}
