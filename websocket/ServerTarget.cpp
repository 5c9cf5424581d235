#include "ServerTarget.h"

#include <QHostInfo>
#include <QRegularExpression>

namespace QtWebsocket {

std::optional<ServerTarget> ServerTarget::fromUrl(const QString& url)
{
    static const QRegularExpression wholeUrl(
        QStringLiteral("^wss?://([^\\s]+)$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression localhost(QStringLiteral("^localhost$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ipv4(QStringLiteral(
        "^([1-9]?[0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])(\\.([1-9]?[0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])){3}$"));
    // RFC 1123 letters, digits, dots and hyphens, at most 253 characters.
    static const QRegularExpression hostName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$"));

    const QRegularExpressionMatch match = wholeUrl.match(url);
    if (!match.hasMatch())
        return std::nullopt;
    ServerTarget target;
    target.secure = url.startsWith(QLatin1String("wss://"), Qt::CaseInsensitive);
    target.host = match.captured(1);
    if (localhost.match(target.host).hasMatch()) {
        target.address = QHostAddress(QHostAddress::LocalHost);
    } else if (ipv4.match(target.host).hasMatch()) {
        target.address = QHostAddress(target.host);
    } else if (hostName.match(target.host).hasMatch()) {
        const QList<QHostAddress> found = QHostInfo::fromName(target.host).addresses();
        if (found.isEmpty())
            return std::nullopt;
        // When the name resolves to several addresses, the first one is used.
        target.address = found.constFirst();
    } else {
        return std::nullopt;
    }
    return target;
}

} // namespace QtWebsocket
