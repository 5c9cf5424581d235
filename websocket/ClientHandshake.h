#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class QIODevice;

namespace QtWebsocket {

// The client's side of one opening handshake: the request it sends, with the keys it draws, and
// the server's reply, read as it comes in over any number of reads. Only the reply is taken from
// the device; what follows it are frames, left for the receive path.
class ClientHandshake
{
public:
    enum Outcome { Waiting, Accepted, Refused };

    // Longest reply line, CR LF included, and the most a whole reply may hold, as the server
    // bounds a request.
    static constexpr int MaxLineLength = 1000;
    static constexpr qint64 MaxReplySize = 64 * 1024;
    // The answer that follows a version-0 reply.
    static constexpr int HixieAnswerSize = 16;

    // version: 13 or 0; the request of any other version is empty.
    explicit ClientHandshake(int version);

    // The request for the resource "/" on host. Draws the keys that the reply must answer.
    QByteArray request(const QString& host, const QString& origin, const QString& protocol, const QString& extensions);
    Outcome readReply(QIODevice* device);
    // After Accepted: what the server answered.
    QByteArray serverAccept() const { return accept; }
    QString acceptedProtocol() const { return header(QStringLiteral("Sec-WebSocket-Protocol")); }
    QString acceptedExtensions() const { return header(QStringLiteral("Sec-WebSocket-Extensions")); }
    QByteArray clientKey() const { return key; }

    static QString buildUpgradeRequest(const QString& resource, const QString& host, const QByteArray& key,
        const QString& origin, const QString& protocol, const QString& extensions);
    static QString buildHixieRequest(const QString& resource, const QString& host, const QByteArray& key1,
        const QByteArray& key2, const QByteArray& key3, const QString& origin, const QString& protocol,
        const QString& extensions);
    // A version-0 key: 2 to 10 spaces, never first or last; 10 to 20 printable characters that are
    // neither spaces nor digits; digits whose number is a multiple of the number of spaces.
    static QByteArray randomHixieKey();
    // Eight printable bytes.
    static QByteArray randomHixieKey3();

private:
    // False when the reply is malformed; true also while it is incomplete.
    bool readLines(QIODevice* device);
    bool readStatusLine(const QByteArray& line);
    void readHeaderLine(const QByteArray& line);
    bool checkResponse();
    QString header(const QString& name) const { return headers.value(name.toLower()); }

    int version;
    QByteArray key;
    QByteArray key1;
    QByteArray key2;
    QByteArray key3;
    QString requestedProtocol;
    QString requestedExtensions;
    bool statusLineRead = false;
    bool headersComplete = false;
    qint64 replySize = 0;
    // Names in lower case, values trimmed.
    QHash<QString, QString> headers;
    QByteArray accept;
};

} // namespace QtWebsocket
