// The transport's client run against a real WebSocket server that echoes every message and
// closes the connection when it receives the text "please-close". Usage:
//   ws_client_probe URL PORT [--refused]
// It connects, echoes texts and binaries of several sizes, closes; connects again and lets the
// server close; with --refused it expects the server to refuse the handshake instead. wss:// URLs
// take the client's key and certificate files from the working directory. Prints one line per
// check and exits 1 when one failed.
#include "QWsSocket.h"

#include <QCoreApplication>
#include <QTest>
#include <cstdio>
#include <functional>

using QtWebsocket::QWsSocket;

namespace {

// Bounds every wait below, for connecting, each echo and each close; a wait that runs out counts
// as a failed check.
constexpr int WaitLimitMs = 30000;

// A client connection with what it received.
struct Connection {
    QWsSocket socket;
    // Texts are kept as UTF-8, so they compare directly with textOfSize(size).toUtf8().
    QList<QByteArray> texts;
    QList<QByteArray> binaries;
    // Every socket error in order; open stops waiting at the first one, and handshakeRefused
    // expects exactly one.
    QList<QAbstractSocket::SocketError> errors;

    // The handlers are connected before any connection starts, so no frame or error emitted during
    // the handshake is lost.
    Connection()
    {
        QObject::connect(&socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived),
            [this](const QString& text, quint64) { texts.append(text.toUtf8()); });
        QObject::connect(&socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived),
            [this](const QByteArray& data, quint64) { binaries.append(data); });
        QObject::connect(&socket, &QAbstractSocket::errorOccurred,
            [this](QAbstractSocket::SocketError error) { errors.append(error); });
        QObject::connect(&socket, &QWsSocket::sslErrors, [](const QList<QSslError>& sslErrors) {
            for (const QSslError& error : sslErrors)
                std::fprintf(stderr, "TLS: %s\n", qPrintable(error.errorString()));
        });
    }
    bool open(const QString& url, quint16 port)
    {
        socket.connectToHost(url, port);
        // The wait ends on connection, on the first error or after WaitLimitMs; the state is
        // checked again because only ConnectedState counts as opened.
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState || !errors.isEmpty(); },
                   WaitLimitMs)
            && socket.state() == QAbstractSocket::ConnectedState;
    }
    bool waitForUnconnected()
    {
        return QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::UnconnectedState; }, WaitLimitMs);
    }
};

// Exactly size bytes of UTF-8, with two- and three-byte characters.
QString textOfSize(qsizetype size)
{
    const QString pattern = QStringLiteral("\u00e9\u20ac");
    const qsizetype patternBytes = pattern.toUtf8().size();
    // The pattern is 5 bytes of UTF-8 (2 plus 3), and the rest is padded with one-byte x: for 126,
    // 25 repeats give 125 bytes and one x makes 126; for 0 both parts are empty.
    return pattern.repeated(size / patternBytes) + QString(size % patternBytes, QLatin1Char('x'));
}

QString echoOfEachSize(const QString& url, quint16 port)
{
    Connection connection;
    if (!connection.open(url, port))
        return QStringLiteral("no connection: %1").arg(connection.socket.errorString());
    // Sizes sit on both sides of the RFC 6455 length forms: up to 125 fits the first length byte,
    // 126 to 65535 take a 16-bit length, 65536 and more a 64-bit one.
    const QList<qsizetype> sizes {0, 125, 126, 1400, 65535, 65536, 1 << 20};
    for (qsizetype size : sizes) {
        connection.socket.sendText(textOfSize(size));
        QByteArray data(size, '\0');
        for (qsizetype i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7 + size);
        connection.socket.sendMessage(data, true);
        // Round n is done when both lists hold n+1 echoes, so both last() calls refer to this
        // round; the 126-byte round (index 2) needs three texts and three binaries.
        if (!QTest::qWaitFor([&] { return connection.binaries.size() == connection.texts.size()
                                          && connection.binaries.size() > sizes.indexOf(size); }, WaitLimitMs))
            return QStringLiteral("no echo of %1 bytes").arg(size);
        if (connection.texts.last() != textOfSize(size).toUtf8() || connection.binaries.last() != data)
            return QStringLiteral("the echo of %1 bytes differs").arg(size);
    }
    // This starts the close handshake; the check passes only when the socket then reaches
    // UnconnectedState.
    connection.socket.disconnectFromHost();
    if (!connection.waitForUnconnected())
        return QStringLiteral("the close handshake did not end");
    return QString();
}

QString serverCloses(const QString& url, quint16 port)
{
    Connection connection;
    if (!connection.open(url, port))
        return QStringLiteral("no connection: %1").arg(connection.socket.errorString());
    // The echo host answers this text by closing, so the connection must end from the server's
    // side.
    connection.socket.sendText(QStringLiteral("please-close"));
    return connection.waitForUnconnected() ? QString() : QStringLiteral("the server's close did not end the connection");
}

QString handshakeRefused(const QString& url, quint16 port)
{
    Connection connection;
    if (connection.open(url, port))
        return QStringLiteral("connected");
    // A refused handshake must show as exactly one ConnectionRefusedError; otherwise the message
    // gives the count and the first error's number.
    if (connection.errors != QList {QAbstractSocket::ConnectionRefusedError})
        return QStringLiteral("%1 errors, the first %2").arg(connection.errors.size()).arg(connection.errors.value(0));
    return connection.waitForUnconnected() ? QString() : QStringLiteral("still connecting");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Line-buffered, so each result line comes out at once, also when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList arguments = application.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: ws_client_probe URL PORT [--refused]\n");
        return 2;
    }
    const QString url = arguments.at(1);
    const quint16 port = arguments.at(2).toUShort();
    QList<std::pair<const char*, std::function<QString()>>> checks;
    if (arguments.contains(QStringLiteral("--refused"))) {
        checks.append({"handshake_refused", [&] { return handshakeRefused(url, port); }});
    } else {
        checks.append({"echo_of_each_size", [&] { return echoOfEachSize(url, port); }});
        checks.append({"server_closes", [&] { return serverCloses(url, port); }});
    }
    int failed = 0;
    for (const auto& [name, check] : checks) {
        const QString error = check();
        // One line per check: PASS or FAIL, the URL, the check's name and, on failure, a colon and
        // the reason.
        std::printf("%s %s %s%s\n", error.isEmpty() ? "PASS" : "FAIL", qPrintable(url), name,
            error.isEmpty() ? "" : qPrintable(QStringLiteral(": ") + error));
        failed += error.isEmpty() ? 0 : 1;
    }
    return failed ? 1 : 0;
}
