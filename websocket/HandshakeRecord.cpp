/*
 * Reads one server-side opening request piece by piece, then checks it. Each readLines call takes
 * only whole lines: the request line first, then header lines into a lower-cased table until the
 * blank line, then, for version 0, the eight key bytes once all of them have arrived. isComplete
 * says when reading is done, and validate then checks the upgrade headers before it derives host,
 * version, keys and origin.
 */
#include "HandshakeRecord.h"

#include <QIODevice>
#include <QRegularExpression>

namespace QtWebsocket {

namespace {

const QRegularExpression& requestLinePattern()
{
    // The resource is the shortest run up to the whitespace before HTTP/, and the version is the
    // rest of the line up to CR LF, so a line without CR LF never matches.
    static const QRegularExpression pattern(QStringLiteral("^GET\\s([^\\r]*?)\\sHTTP/([^\\r]+?)\\r\\n$"));
    return pattern;
}

} // namespace

const QRegularExpression& HandshakeRecord::headerLinePattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("^([!#$%&'*+.^_`|~0-9A-Za-z-]+):[ \\t]*([^\\r\\n]*?)[ \\t]*\\r\\n$"));
    return pattern;
}

bool HandshakeRecord::isUpgradeToWebSocket(const QString& upgrade, const QString& connection)
{
    if (upgrade.compare(QLatin1String("websocket"), Qt::CaseInsensitive) != 0)
        return false;
    // Connection is a comma-separated list: "keep-alive, Upgrade" passes, since each option is
    // trimmed and compared in any letter case.
    for (const QString& option : connection.split(QLatin1Char(',')))
        if (option.trimmed().compare(QLatin1String("Upgrade"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool HandshakeRecord::readLines(QIODevice* device)
{
    while (!headersComplete && device->canReadLine()) {
        QByteArray raw = device->readLine();
        // A NUL ends the line where it stands and drops its CR LF with it, so no pattern matches
        // that line: a header line with a NUL is ignored, and a request line with one refuses the
        // request.
        const qsizetype zero = raw.indexOf('\0');
        if (zero >= 0)
            raw.truncate(zero);
        const QString line = QString::fromUtf8(raw);
        if (line.size() > MaxLineLength)
            return false;
        if (!requestLineRead) {
            requestLineRead = true;
            if (!readRequestLine(line))
                return false;
        } else if (line == QLatin1String("\r\n")) {
            headersComplete = true;
        } else {
            readHeaderLine(line);
        }
    }
    // With no whole line left, every byte still available belongs to one unterminated line, and
    // the byte bound limits that line.
    if (!headersComplete) {
        if (headers.size() > MaxHeaderNames || device->bytesAvailable() > MaxUnterminatedBytes)
            return false;
        return true;
    }
    // Whatever follows the eight key bytes is the first frames; they stay on the device.
    if (awaitsKey3() && key3.isEmpty() && device->bytesAvailable() >= 8)
        key3 = device->read(8);
    return true;
}

bool HandshakeRecord::readRequestLine(const QString& line)
{
    const QRegularExpressionMatch match = requestLinePattern().match(line);
    if (!match.hasMatch())
        return false;
    resourceName = match.captured(1);
    httpVersion = match.captured(2);
    bool isNumber = false;
    const double number = httpVersion.toDouble(&isNumber);
    // The version is read as a number: "1.1" and "2" pass, while "1.0" or "x" refuse the request.
    firstLineOk = isNumber && number >= 1.1;
    return firstLineOk;
}

void HandshakeRecord::readHeaderLine(const QString& line)
{
    const QRegularExpressionMatch match = headerLinePattern().match(line);
    // A line that is not a header, or that has an empty value, is dropped; a repeated name keeps
    // its last value.
    if (match.hasMatch() && !match.capturedView(2).isEmpty())
        headers.insert(match.captured(1).toLower(), match.captured(2));
}

bool HandshakeRecord::isComplete() const
{
    return requestLineRead && headersComplete && (!awaitsKey3() || key3.size() == 8);
}

bool HandshakeRecord::awaitsKey3() const
{
    return !hasHeader(QStringLiteral("Sec-WebSocket-Version")) && hasHeader(QStringLiteral("Sec-WebSocket-Key1"))
        && hasHeader(QStringLiteral("Sec-WebSocket-Key2"));
}

QString HandshakeRecord::header(const QString& name) const
{
    return headers.value(name.toLower());
}

bool HandshakeRecord::hasHeader(const QString& name) const
{
    return headers.contains(name.toLower());
}

bool HandshakeRecord::validate()
{
    // checkCommon runs first, so protocol and extensions are stored only for a request that asks
    // for the upgrade.
    return checkCommon() && checkRequest();
}

bool HandshakeRecord::checkCommon()
{
    if (!firstLineOk)
        return false;
    if (!isUpgradeToWebSocket(header(QStringLiteral("Upgrade")), header(QStringLiteral("Connection"))))
        return false;
    protocol = header(QStringLiteral("Sec-WebSocket-Protocol"));
    extensions = header(QStringLiteral("Sec-WebSocket-Extensions"));
    return true;
}

bool HandshakeRecord::checkRequest()
{
    if (!hasHeader(QStringLiteral("Host")))
        return false;
    hostHeader = header(QStringLiteral("Host"));
    const QStringList hostParts = hostHeader.split(QLatin1Char(':'));
    // More than one colon is refused; "host:80" gives the name "host" and the port "80", and a
    // bare name gives an empty port.
    if (hostParts.size() > 2)
        return false;
    hostName = hostParts.at(0);
    hostPort = hostParts.size() == 2 ? hostParts.at(1) : QString();

    if (hasHeader(QStringLiteral("Sec-WebSocket-Version"))) {
        if (!hasHeader(QStringLiteral("Sec-WebSocket-Key")))
            return false;
        bool isNumber = false;
        const uint number = header(QStringLiteral("Sec-WebSocket-Version")).toUInt(&isNumber, 10);
        // A version header that is not a number gives version 0 with empty Key1 and Key2, which
        // the server then refuses because they have no spaces.
        version = isNumber ? static_cast<int>(number) : 0;
        key = header(QStringLiteral("Sec-WebSocket-Key")).toUtf8();
    } else if (awaitsKey3() && key3.size() == 8) {
        version = 0;
        key1 = header(QStringLiteral("Sec-WebSocket-Key1")).toUtf8();
        key2 = header(QStringLiteral("Sec-WebSocket-Key2")).toUtf8();
    } else {
        // There is neither a version header nor a complete set of version-0 keys, so this is no
        // known handshake.
        version = -1;
        return false;
    }
    origin = hasHeader(QStringLiteral("Origin")) ? header(QStringLiteral("Origin"))
                                                  : header(QStringLiteral("Sec-WebSocket-Origin"));
    return true;
}

} // namespace QtWebsocket
