// A WebSocket echo host for tests and benchmarks with real clients: listens on 127.0.0.1 (the
// port given, or a free one; 0 for a free one), with the bound on unsent data given in MiB (or the
// server's default), prints "port N" and sends every message back with its type. The
// text "please-close" makes it close that connection instead. It ends when its standard input
// closes, so it never outlives the process that started it. With --tls (anywhere among the
// arguments) it serves wss:// with the key and certificate files of its working directory.
#include "KeepFreedMemory.h"
#include "QWsServer.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <unistd.h>

using QtWebsocket::QWsServer;
using QtWebsocket::QWsSocket;

int main(int argc, char** argv)
{
    // The transport as the server program runs it.
    keepFreedMemoryForReuse();
    QWsServer::preferPollEventLoop();
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool tls = arguments.removeAll(QStringLiteral("--tls")) > 0;
    const quint16 port = arguments.size() > 0 ? arguments.at(0).toUShort() : 0;

    QWsServer server(nullptr, tls ? QWsServer::TransportTls : QWsServer::TransportTcp);
    if (arguments.size() > 1)
        server.setUnsentBound(arguments.at(1).toLongLong() * 1024 * 1024);
    if (!server.listen(QHostAddress::LocalHost, port)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorText()));
        return 1;
    }
    QObject::connect(&server, &QWsServer::newConnection, [&server] {
        QWsSocket* socket = server.takePendingSocket();
        if (!socket)
            return;
        QObject::connect(socket, qOverload<const QString&, quint64>(&QWsSocket::frameReceived), socket,
            [socket](const QString& text, quint64) {
                if (text == QLatin1String("please-close"))
                    socket->disconnectFromHost();
                else
                    socket->sendText(text);
            });
        QObject::connect(socket, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived), socket,
            [socket](const QByteArray& data, quint64) { socket->sendMessage(data, true); });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
        char buffer[256];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
        }
    });

    std::printf("port %u\n", server.serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
