#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class QIODevice;
class QRegularExpression;

namespace QtWebsocket {

// One opening request being read by the server: the request line, the header block and, for
// version 0, the eight key bytes after it.
class HandshakeRecord
{
public:
    // Longest line, CR LF included, in characters.
    static constexpr int MaxLineLength = 1000;
    static constexpr int MaxHeaderNames = 1000;
    // Bytes without a line end that are waited on before the request is refused.
    static constexpr int MaxUnterminatedBytes = 4096;
    // RFC 7230: a token, a colon, optional white space around the value; shared with the client.
    static const QRegularExpression& headerLinePattern();
    // RFC 6455 4.1 and 4.2.1: "Upgrade: websocket" and an "Upgrade" among the Connection options,
    // in any case; shared with the client.
    static bool isUpgradeToWebSocket(const QString& upgrade, const QString& connection);

    // Reads what the device holds; false when the request must be refused.
    bool readLines(QIODevice* device);
    // The request line, the header block and any version-0 key bytes are in.
    bool isComplete() const;
    bool validate();
    bool checkCommon();
    bool checkRequest();
    // A header by name, any letter case; empty when absent.
    QString header(const QString& name) const;
    bool hasHeader(const QString& name) const;

    bool requestLineRead = false;
    bool headersComplete = false;
    // Names in lower case, values trimmed.
    QHash<QString, QString> headers;
    QString httpVersion;
    bool firstLineOk = false;
    QString resourceName;
    QString hostHeader;
    QString hostName;
    QString hostPort;
    int version = -1;
    QByteArray key;
    QByteArray key1;
    QByteArray key2;
    QByteArray key3;
    QString origin;
    QString protocol;
    QString extensions;

private:
    bool readRequestLine(const QString& line);
    void readHeaderLine(const QString& line);
    // Key1 and Key2 without a version header: version 0, whose eight key bytes follow.
    bool awaitsKey3() const;
};

} // namespace QtWebsocket
