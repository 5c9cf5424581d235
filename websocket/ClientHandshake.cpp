/*
 * Builds the client's opening request for protocol version 13 or version 0, then reads the
 * server's reply from a device as it arrives. request stores the keys and the requested protocol
 * and extensions that readReply later checks against. readReply can be called repeatedly: it
 * returns Waiting until the status line, the headers and, for version 0, the answer bytes have all
 * come, then Accepted or Refused. Limits on line length and on total reply size bound what a
 * server can make the client buffer.
 */
#include "ClientHandshake.h"

#include "HandshakeRecord.h"
#include "QWsServer.h"
#include "QWsSocket.h"

#include <QIODevice>
#include <QRegularExpression>

namespace QtWebsocket {

namespace {

const QString Resource = QStringLiteral("/");

const QRegularExpression& statusLinePattern()
{
    // Matches the whole status line: HTTP/1.1, a three-digit code, a reason and CRLF;
    // readStatusLine then accepts only code 101.
    static const QRegularExpression pattern(QStringLiteral("^HTTP/1\\.1\\s(\\d{3})\\s([^\\r]+)\\r\\n$"));
    return pattern;
}


// Printable, neither a space nor a digit: 0x21-0x2F and 0x3A-0x7E.
char randomKeyFiller()
{
    constexpr int LowRange = 0x2F - 0x21 + 1;
    constexpr int HighRange = 0x7E - 0x3A + 1;
    const int index = QWsSocket::randomByte(0, LowRange + HighRange - 1);
    // LowRange is 15 and HighRange is 69, so index runs from 0 to 83; index 14 gives 0x2F and
    // index 15 gives 0x3A.
    return static_cast<char>(index < LowRange ? 0x21 + index : 0x3A + index - LowRange);
}

QString optionalLine(const QString& name, const QString& value)
{
    // An empty value leaves the header out entirely.
    return value.isEmpty() ? QString() : QStringLiteral("%1: %2\r\n").arg(name, value);
}

} // namespace

ClientHandshake::ClientHandshake(int version)
    : version(version)
{
}

QByteArray ClientHandshake::request(
    const QString& host, const QString& origin, const QString& protocol, const QString& extensions)
{
    requestedProtocol = protocol;
    requestedExtensions = extensions;
    if (version == 13) {
        key = QWsServer::randomNonce();
        return buildUpgradeRequest(Resource, host, key, origin, protocol, extensions).toUtf8();
    }
    if (version == 0) {
        key1 = randomHixieKey();
        key2 = randomHixieKey();
        key3 = randomHixieKey3();
        return buildHixieRequest(Resource, host, key1, key2, key3, origin, protocol, extensions).toUtf8();
    }
    // Only versions 13 and 0 have a request; any other version gets an empty one.
    return QByteArray();
}

ClientHandshake::Outcome ClientHandshake::readReply(QIODevice* device)
{
    if (!readLines(device))
        return Refused;
    if (!headersComplete)
        return Waiting;
    // Version 0 answer bytes follow the headers; they are read only once all have arrived, and a
    // non-empty accept marks them as read on later calls.
    if (version == 0 && accept.isEmpty()) {
        if (device->bytesAvailable() < HixieAnswerSize)
            return Waiting;
        accept = device->read(HixieAnswerSize);
    }
    return checkResponse() ? Accepted : Refused;
}

bool ClientHandshake::readLines(QIODevice* device)
{
    while (!headersComplete) {
        if (!device->canReadLine())
            return device->bytesAvailable() < MaxLineLength;
        const QByteArray line = device->readLine(MaxLineLength + 1);
        replySize += line.size();
        // A line without its newline was cut at MaxLineLength + 1 bytes; replySize bounds the
        // status line and headers together.
        if (!line.endsWith('\n') || replySize > MaxReplySize)
            return false;
        if (!statusLineRead) {
            statusLineRead = true;
            if (!readStatusLine(line))
                return false;
        } else if (line == "\r\n") {
            headersComplete = true;
        } else {
            // Lines that do not match the header pattern are skipped; names are stored lowercased.
            readHeaderLine(line);
        }
    }
    return true;
}

bool ClientHandshake::readStatusLine(const QByteArray& line)
{
    const QRegularExpressionMatch match = statusLinePattern().match(QString::fromUtf8(line));
    return match.hasMatch() && match.capturedView(1) == QLatin1String("101");
}

void ClientHandshake::readHeaderLine(const QByteArray& line)
{
    const QRegularExpressionMatch match = HandshakeRecord::headerLinePattern().match(QString::fromUtf8(line));
    if (match.hasMatch())
        headers.insert(match.captured(1).toLower(), match.captured(2));
}

// RFC 6455 4.1: the upgrade, the answer to our key, and nothing we did not ask for.
bool ClientHandshake::checkResponse()
{
    if (!HandshakeRecord::isUpgradeToWebSocket(header(QStringLiteral("Upgrade")), header(QStringLiteral("Connection"))))
        return false;
    const QString protocol = acceptedProtocol();
    bool protocolRequested = protocol.isEmpty();
    for (const QString& requested : requestedProtocol.split(QLatin1Char(',')))
        protocolRequested = protocolRequested || requested.trimmed() == protocol;
    if (!protocolRequested)
        return false;
    // Only the presence of extensions is checked, not which ones.
    if (!acceptedExtensions().isEmpty() && requestedExtensions.isEmpty())
        return false;
    if (version == 0)
        return accept == QWsServer::hixieAnswer(key1, key2, key3);
    accept = header(QStringLiteral("Sec-WebSocket-Accept")).toUtf8();
    // An empty key, as when request was never called for version 13, refuses.
    return !key.isEmpty() && accept == QWsServer::acceptKeyFor(key);
}

QString ClientHandshake::buildUpgradeRequest(const QString& resource, const QString& host, const QByteArray& key,
    const QString& origin, const QString& protocol, const QString& extensions)
{
    QString text = QStringLiteral("GET %1%2 HTTP/1.1\r\n")
                       .arg(resource, resource.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/"));
    text += QStringLiteral("Host: %1\r\n").arg(host);
    text += QStringLiteral("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    text += QStringLiteral("Sec-WebSocket-Key: %1\r\n").arg(QString::fromUtf8(key));
    text += QStringLiteral("Sec-WebSocket-Version: 13\r\n");
    text += optionalLine(QStringLiteral("Origin"), origin);
    text += optionalLine(QStringLiteral("Sec-WebSocket-Protocol"), protocol);
    text += optionalLine(QStringLiteral("Sec-WebSocket-Extensions"), extensions);
    return text + QStringLiteral("\r\n");
}

QString ClientHandshake::buildHixieRequest(const QString& resource, const QString& host, const QByteArray& key1,
    const QByteArray& key2, const QByteArray& key3, const QString& origin, const QString& protocol,
    const QString& extensions)
{
    QString text = QStringLiteral("GET %1 HTTP/1.1\r\n").arg(resource);
    text += QStringLiteral("Host: %1\r\n").arg(host);
    text += QStringLiteral("Upgrade: websocket\r\nConnection: Upgrade\r\n");
    text += QStringLiteral("Sec-WebSocket-Key1: %1\r\n").arg(QString::fromUtf8(key1));
    text += QStringLiteral("Sec-WebSocket-Key2: %1\r\n").arg(QString::fromUtf8(key2));
    text += optionalLine(QStringLiteral("Origin"), origin);
    text += optionalLine(QStringLiteral("Sec-WebSocket-Protocol"), protocol);
    text += optionalLine(QStringLiteral("Sec-WebSocket-Extensions"), extensions);
    // The eight key3 bytes follow the blank line as a body; they lie between 32 and 126, so
    // Latin-1 keeps each as one byte.
    return text + QStringLiteral("\r\n") + QString::fromLatin1(key3);
}

QByteArray ClientHandshake::randomHixieKey()
{
    const quint32 spaces = QWsSocket::randomByte(2, 10);
    // number times spaces stays within quint32: for 4 spaces, number is at most 1073741823.
    const quint32 number = QWsSocket::randomUInt32(0, 4294967295U / spaces);
    QByteArray key = QByteArray::number(number * spaces);
    const int fillers = QWsSocket::randomByte(10, 20);
    for (int i = 0; i < fillers; ++i)
        key.insert(QWsSocket::randomByte(0, static_cast<quint8>(key.size())), randomKeyFiller());
    for (quint32 i = 0; i < spaces; ++i)
        key.insert(QWsSocket::randomByte(1, static_cast<quint8>(key.size() - 1)), ' ');
    return key;
}

QByteArray ClientHandshake::randomHixieKey3()
{
    QByteArray key(8, '\0');
    for (char& byte : key)
        byte = static_cast<char>(QWsSocket::randomByte(32, 126));
    return key;
}

} // namespace QtWebsocket
