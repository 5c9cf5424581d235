// The server's reading of an opening request, arriving in pieces of any sizes, as the server
// drives it: read what came, refuse, wait or validate. It never holds more than its bounds, and a
// request it accepts is one a WebSocket client could have sent.
#include "FuzzCheck.h"
#include "HandshakeRecord.h"

#include <QBuffer>
#include <fuzzer/FuzzedDataProvider.h>

using QtWebsocket::HandshakeRecord;

namespace {

enum class Result { Refused, Waiting, Accepted };

Result readRequest(const QByteArray& input, const std::vector<int>& pieces)
{
    QByteArray arrived;
    QBuffer device(&arrived);
    device.open(QIODevice::ReadOnly);
    HandshakeRecord record;
    qsizetype at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
        const qsizetype piece = i < pieces.size() ? pieces[i] : input.size() - at;
        arrived.append(input.mid(at, piece));
        at += piece;
        if (!record.readLines(&device))
            return Result::Refused;
        // What waits unread without a line end stays bounded.
        FUZZ_CHECK(record.headersComplete || device.bytesAvailable() <= HandshakeRecord::MaxUnterminatedBytes
            || device.canReadLine());
        FUZZ_CHECK(record.headers.size() <= HandshakeRecord::MaxHeaderNames + 1);
        if (!record.isComplete())
            continue;
        if (!record.validate())
            return Result::Refused;
        for (auto header = record.headers.cbegin(); header != record.headers.cend(); ++header) {
            FUZZ_CHECK(header.key() == header.key().toLower());
            FUZZ_CHECK(!header.value().contains(QLatin1Char('\r')) && !header.value().contains(QLatin1Char('\n')));
            for (const QChar end : {header.value().front(), header.value().back()})
                FUZZ_CHECK(end != QLatin1Char(' ') && end != QLatin1Char('\t'));
        }
        FUZZ_CHECK(record.firstLineOk);
        // With a version header a key; without, the version-0 keys and their eight bytes.
        if (record.hasHeader(QStringLiteral("Sec-WebSocket-Version")))
            FUZZ_CHECK(!record.key.isEmpty());
        else
            FUZZ_CHECK(record.version == 0 && record.key3.size() == 8);
        FUZZ_CHECK(!record.hostHeader.isNull());
        return Result::Accepted;
    }
    return Result::Waiting;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    std::vector<int> pieces(provider.ConsumeIntegralInRange<std::size_t>(0, 16));
    for (int& piece : pieces)
        piece = provider.ConsumeIntegralInRange<int>(1, 200);
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    readRequest(QByteArray(rest.data(), static_cast<qsizetype>(rest.size())), pieces);
    return 0;
}
