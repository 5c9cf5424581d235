#include "QTlsServer.h"

#include "TlsFiles.h"

#include <QDebug>
#include <QSslConfiguration>
#include <QSslSocket>
#include <unistd.h>

namespace QtWebsocket {

QTlsServer::QTlsServer(QObject* parent)
    : QTcpServer(parent)
{
    connect(this, &QTcpServer::newConnection, this, &QTlsServer::test);
}

void QTlsServer::takeDescriptor(qintptr descriptor)
{
    incomingConnection(descriptor);
    emit newConnection();
}

void QTlsServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    connect(socket, &QSslSocket::sslErrors, this, &QTlsServer::displayTlsErrors);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        // The descriptor is still ours.
        ::close(static_cast<int>(descriptor));
        socket->deleteLater();
        return;
    }
    QSslConfiguration configuration = socket->sslConfiguration();
    switch (TlsFiles(fileFolder, KeyFileName, CertificateFileName).load(configuration, keyPassPhrase)) {
    case TlsFiles::Loaded:
        break;
    case TlsFiles::KeyNotOpened:
        qDebug().noquote() << "can't open key" << KeyFileName;
        release(socket);
        return;
    case TlsFiles::KeyNotRead:
        qDebug().noquote() << "can't read key" << KeyFileName;
        release(socket);
        return;
    case TlsFiles::CertificateNotRead:
        qDebug().noquote() << "can't open certificate" << CertificateFileName;
        release(socket);
        return;
    case TlsFiles::CaNotRead:
        qDebug().noquote() << "open certificate ca error" << TlsFiles::CaFileName;
        release(socket);
        return;
    }
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket->setSslConfiguration(configuration);

    connect(socket, &QSslSocket::encrypted, this, &QTlsServer::tlsSocketEncrypted);
    // Until it is encrypted the socket is this server's: a failed handshake, plain text or a
    // peer that stalls ends it here.
    connect(socket, &QAbstractSocket::errorOccurred, this, [socket](QAbstractSocket::SocketError error) {
        // The files could be read, so what TLS refuses as it sets itself up is a key that is not
        // the certificate's.
        if (error == QAbstractSocket::SslInvalidUserDataError)
            qDebug().noquote() << "key" << KeyFileName << "does not match certificate" << CertificateFileName;
        release(socket);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [socket] { release(socket); });
    clock->singleShot(HandshakeTimeoutMs, socket, [socket] {
        if (!socket->isEncrypted())
            release(socket);
    });
    socket->startServerEncryption();
}

void QTlsServer::release(QSslSocket* socket)
{
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
}

void QTlsServer::tlsSocketEncrypted()
{
    auto* socket = qobject_cast<QSslSocket*>(sender());
    if (!socket)
        return;
    qDebug().noquote() << "serverSocket ready (encryption OK)";
    // From here the socket belongs to whoever takes the connection.
    disconnect(socket, nullptr, this, nullptr);
    emit newTlsConnection(socket);
}

void QTlsServer::test()
{
    qDebug().noquote() << "tcp socket connected, waiting for TLS handshake";
}

void QTlsServer::displayTlsErrors(const QList<QSslError>& errors)
{
    for (const QSslError& error : errors)
        qDebug().noquote() << error.errorString();
}

} // namespace QtWebsocket
