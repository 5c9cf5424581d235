#pragma once

#include "QTlsServer.h"
#include "QWsSocket.h"
#include "WsClock.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <memory>
#include <unordered_map>

class QSslSocket;
class QTcpServer;
class QTcpSocket;

namespace QtWebsocket {

class HandshakeRecord;
class ByteBudget;
class ConnectionAcceptor;

// Listens for TCP connections (plain, or TLS with TransportTls), answers or refuses their
// opening handshakes and hands each upgraded connection to the application as a socket made by
// makeSocket.
class QWsServer : public QObject
{
    Q_OBJECT
public:
    enum TransportFlag { TransportTcp = 0x1, TransportTls = 0x2 };
    using TransportFlags = int;

    // An opening handshake not complete by then is dropped.
    static constexpr int HandshakeTimeoutMs = 10000;

    explicit QWsServer(QObject* parent = nullptr, TransportFlags flags = TransportTcp);
    ~QWsServer() override;

    bool listen(const QHostAddress& address = QHostAddress::Any, quint16 port = 0);
    // Stops listening; connections already accepted stay.
    void close();
    QString errorText() const;
    int pendingLimit() const;
    // The port listened on, also when 0 was asked for.
    quint16 serverPort() const;

    // Upgraded sockets the queue holds before further ones are closed.
    void setPendingLimit(int count);
    // Also given to every socket that the server makes.
    void setClock(std::shared_ptr<WsClock> value);
    // TLS mode: the pass phrase of the server's key file (never written anywhere), and the folder
    // of the key and certificate files (empty, the default: the working directory).
    void setTlsKeyPassPhrase(const QByteArray& passPhrase) { tlsServer->setKeyPassPhrase(passPhrase); }
    void setTlsFileFolder(const QString& folder) { tlsServer->setFileFolder(folder); }
    // The bound on what all sockets made from now on have written and their peers not taken.
    static constexpr qint64 DefaultUnsentBound = 256 * 1024 * 1024;
    void setUnsentBound(qint64 bytes);
    // The bound on what all sockets made from now on hold of messages they are receiving; past
    // it, the socket that has held an unfinished message longest is closed with
    // StatusPolicyViolation.
    static constexpr qint64 DefaultUnfinishedBound = 256 * 1024 * 1024;
    void setUnfinishedBound(qint64 bytes);

    // Call before the application object exists: Qt's GLib event loop wakes itself through an
    // eventfd whenever a socket notifier is switched on or off, which Qt does around every read
    // and write, so its own poll loop serves each message with half the system calls.
    static void preferPollEventLoop();

    // The oldest upgraded socket not yet taken; null when there is none.
    virtual QWsSocket* takePendingSocket();
    // The sub-protocol and extensions to answer with; empty: none.
    virtual QString selectProtocol(const QString& requested);
    virtual QString selectExtensions(const QString& requested);
    // The socket factory: applications return their own connection class here.
    virtual QWsSocket* makeSocket(QTcpSocket* socket, QWsSocket::ProtocolVersion version);
    // Wraps an already connected descriptor as a version-13 socket, without a handshake.
    virtual void adoptDescriptor(qintptr descriptor);

    static QString buildAcceptResponse(const QByteArray& accept, const QString& protocol, const QString& extensions);
    static QString buildNonceResponse(
        const QByteArray& accept, const QByteArray& nonce, const QString& protocol, const QString& extensions);
    // The reply text in Latin-1 followed by the 16 answer bytes.
    static QByteArray buildHixieResponse(const QByteArray& answer, const QString& origin, const QString& hostName,
        const QString& hostPort, const QString& resourceName, const QString& protocol);
    static QString buildVersionRefusal(const QList<int>& versions);
    static QByteArray acceptKeyFor(const QByteArray& key);
    static QByteArray hixieAnswer(const QByteArray& key1, const QByteArray& key2, const QByteArray& key3);
    static QByteArray randomNonce();

signals:
    void newConnection();
    // The process has no descriptor left for a new connection: those that wait are closed at once
    // and accepting pauses briefly, until descriptors are free again. Once per such time.
    void descriptorLimitReached();

public slots:
    void newTlsConnection(QSslSocket* socket);
    void closeTcpConnection();
    void dataReceived();
    void tcpSocketDisconnected();

private:
    void takeDescriptor(qintptr descriptor);
    void beginHandshake(QTcpSocket* socket);
    void upgrade(QTcpSocket* socket, std::unique_ptr<HandshakeRecord> record);
    void refuseHandshake(QTcpSocket* socket);
    void handshakeTimedOut(QTcpSocket* socket);
    // A socket made by makeSocket joins the server: its role, clock and budgets.
    void enrol(QWsSocket* socket);
    // False when the queue is full; the socket is then closed.
    bool queuePendingSocket(QWsSocket* socket);

    QTlsServer* tlsServer;
    QTcpServer* activeServer;
    // Accepts for activeServer while it listens.
    ConnectionAcceptor* acceptor = nullptr;
    QQueue<QPointer<QWsSocket>> pendingSockets;
    std::unordered_map<QTcpSocket*, std::unique_ptr<HandshakeRecord>> handshakes;
    std::shared_ptr<WsClock> clock = WsClock::system();
    std::shared_ptr<ByteBudget> unsentBudget;
    std::shared_ptr<ByteBudget> unfinishedBudget;
};

} // namespace QtWebsocket
