#pragma once

#include "BudgetShare.h"
#include "ReceiveTurns.h"
#include "WsClock.h"
#include "WsFrameCodec.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslError>
#include <QString>
#include <memory>

class QTcpSocket;

namespace QtWebsocket {

class ClientHandshake;
class ByteBudget;

// One WebSocket connection. It presents itself as a Qt socket while the bytes travel through
// an inner TCP socket that it owns (a TLS socket for a wss:// client). A server makes it for an
// accepted connection; an application makes one itself to connect to a server (connectToHost).
// The framing is its codec's; the socket keeps the connection: its state, closing and pings.
class QWsSocket : public QAbstractSocket, private WsFrameCodec::Sink
{
    Q_OBJECT
public:
    // Sent big-endian in close frames. StatusNone sends a close frame without a body, and so
    // does StatusAbnormal, which RFC 6455 reserves for reporting and never puts on the wire.
    enum CloseStatusCode : quint16 {
        StatusNone = 0,
        StatusGoingAway = 1001,
        StatusProtocolError = 1002,
        StatusAbnormal = 1006,
        StatusPolicyViolation = 1008,
        StatusTooBig = 1009,
    };
    enum SocketRole { RoleClient = 1, RoleServer = 2 };
    // The handshake's version number: 0 selects the version-0 framing, any other the RFC 6455 one.
    using ProtocolVersion = int;

    // Larger frames and messages close the connection (StatusTooBig); the peer's declared
    // length is never buffered beyond these.
    static constexpr qint64 DefaultMaxFrameSize = WsFrameCodec::DefaultMaxFrameSize;
    static constexpr qint64 DefaultMaxMessageSize = WsFrameCodec::DefaultMaxMessageSize;
    // A peer that leaves more than this unread is dropped.
    static constexpr qint64 DefaultMaxWriteBuffer = 64 * 1024 * 1024;
    // How long a sent close frame waits for the peer's before the connection is dropped.
    static constexpr int CloseTimeoutMs = 5000;
    // Payload bytes per frame of an outgoing message.
    static constexpr int FramePayloadSize = WsFrameCodec::FramePayloadSize;
    // A client whose server has not answered the opening handshake by then gives up.
    static constexpr int HandshakeTimeoutMs = 10000;
    // The files of a wss:// client.
    static inline const QString ClientKeyFileName = QStringLiteral("client-key.pem");
    static inline const QString ClientCertificateFileName = QStringLiteral("client-crt.pem");
    static inline const QByteArray DefaultClientKeyPassPhrase = QByteArrayLiteral("vormplated-gusnir-ohbl");

    explicit QWsSocket(QObject* parent = nullptr, QTcpSocket* socket = nullptr, ProtocolVersion version = 13);
    ~QWsSocket() override;

    qint64 sendText(const QString& text);
    // Returns the message size, or -1 when it could not be written.
    qint64 sendMessage(const QByteArray& data, bool binary);
    // Sends one piece of a message whose bytes come in pieces, as one frame of a fragmented
    // message: the first piece opens it, the last ends it, and no other message may be sent in
    // between (control frames may). Returns the piece's size, or -1 when it could not be written.
    qint64 sendMessagePart(const QByteArray& piece, bool binary, bool first, bool last);
    // Bytes written but not yet taken by the network.
    qint64 unsentBytes() const;

    static QList<QByteArray> splitIntoFrames(const QByteArray& data, int opcode, const QByteArray& key, int maximum)
    {
        return WsFrameCodec::splitIntoFrames(data, opcode, key, maximum);
    }
    static QByteArray applyMask(const QByteArray& data, const QByteArray& key) { return WsFrameCodec::applyMask(data, key); }
    static QByteArray randomMaskKey() { return WsFrameCodec::randomMaskKey(); }
    // Both 0: the full range. min > max: swapped.
    static quint8 randomByte(quint8 min, quint8 max);
    static quint32 randomUInt32(quint32 min, quint32 max);

    // What the server learned from the opening handshake; on a client, the origin, protocol and
    // extensions to ask for (before connectToHost) and then those the server accepted.
    void storeResourceName(const QString& value) { resourceName = value; }
    void storeHost(const QString& value) { host = value; }
    void storeHostAddress(const QString& value) { hostAddress = QHostAddress(value); }
    void storePort(quint16 value) { port = value; }
    void storeOrigin(const QString& value) { origin = value; }
    void storeProtocol(const QString& value) { protocol = value; }
    void storeExtensions(const QString& value) { extensions = value; }
    QString requestResource() const { return resourceName; }
    QString requestHost() const { return host; }
    QHostAddress requestHostAddress() const { return hostAddress; }
    quint16 requestPort() const { return port; }
    QString requestOrigin() const { return origin; }
    QString chosenProtocol() const { return protocol; }
    QString chosenExtensions() const { return extensions; }

    // wss://: the pass phrase of "client-key.pem" (never written anywhere) and the folder of the
    // client's key and certificate files (empty, the default: the working directory).
    void setClientKeyPassPhrase(const QByteArray& passPhrase) { clientKeyPassPhrase = passPhrase; }
    void setTlsFileFolder(const QString& folder) { tlsFileFolder = folder; }
    QString url() const { return targetUrl; }
    bool isSecure() const { return secure; }
    // A client's copy of the server's accept value (version 0: its 16-byte answer).
    QByteArray acceptValue() const { return serverAccept; }

    void setRole(SocketRole value);
    SocketRole socketRole() const { return role; }
    ProtocolVersion version() const { return protocolVersion; }

    void setMaxFrameSize(qint64 bytes) { codec.setMaxFrameSize(bytes); }
    void setMaxMessageSize(qint64 bytes) { codec.setMaxMessageSize(bytes); }
    void setMaxWriteBuffer(qint64 bytes) { maxWriteBuffer = bytes; }
    qint64 writeBufferLimit() const { return maxWriteBuffer; }
    void setClock(std::shared_ptr<WsClock> value) { clock = std::move(value); }
    const std::shared_ptr<WsClock>& socketClock() const { return clock; }
    // The bounds that this socket's unsent bytes, and the bytes of the message it is receiving,
    // share with the other sockets of its server.
    void setUnsentBudget(std::shared_ptr<ByteBudget> budget);
    void setUnfinishedBudget(std::shared_ptr<ByteBudget> budget);

signals:
    void frameReceived(const QString& message, quint64 receivedMs);
    void frameReceived(const QByteArray& message, quint64 receivedMs);
    void pong(quint64 elapsedMs);
    // The network took written bytes: there is room for more. Never emitted from within a send,
    // so a sender is not re-entered; after a send it reads unsentBytes() itself.
    void unsentBytesTaken();
    // A wss:// client's TLS errors, as its TLS socket reports them.
    void sslErrors(const QList<QSslError>& errors);

public slots:
    // A client: url is ws:// or wss:// followed by a host name or IPv4 address, any letter case;
    // the port is the argument (a port or path written in the URL finds no host, and nothing
    // happens). The opening handshake asks for the resource "/".
    void connectToHost(const QString& url, quint16 port = 80, OpenMode mode = ReadWrite,
        NetworkLayerProtocol protocol = AnyIPProtocol) override;
    // Plain ws:// to an address; a socket that connected securely stays with wss:// URLs.
    void connectToHost(const QHostAddress& address, quint16 port = 80, OpenMode mode = ReadWrite);
    void disconnectFromHost() override;
    // Drops the connection at once, after a close frame without a body.
    void abort(const QString& reason = QString());
    void ping();
    virtual void close(CloseStatusCode code = StatusNone, const QString& reason = QString());

private:
    // It reads what came in with the opening handshake once the application has the socket.
    friend class QWsServer;

    void attachTcpSocket();
    // A client's new connection goes through a fresh inner socket, with fresh receive state.
    void replaceInnerSocket(QTcpSocket* socket);
    void connectPlain(const QHostAddress& address, quint16 toPort, OpenMode mode);
    // The opening handshake failed: the error, and the connection ends.
    void failHandshake(SocketError error, const QString& text);
    void startHandshake();
    void onEncrypted();
    void processHandshake();
    // Reads what is buffered: the handshake reply while connecting, then frames, one turn at a
    // time.
    void processPendingData();
    void processTcpStateChanged(QAbstractSocket::SocketState innerState);
    void processTcpError(QAbstractSocket::SocketError code);
    // Connected, or closing and still waiting for the peer's close.
    bool readsFrames() const;
    bool receivedMessage(QByteArray message, bool binary) override;
    bool receivedPing(const QByteArray& payload) override;
    bool receivedPong(const QByteArray& payload) override;
    bool receivedClose(const QByteArray& payload) override;
    void receiveFailed(WsFrameCodec::Failure failure) override;
    // Sends the close frame if not yet sent and ends the connection for the application at once;
    // the socket drains what the peer still sends until it has had the close frame.
    void failConnection(CloseStatusCode code);
    // Both close frames are through: disconnected, and the inner socket closes after its writes.
    void finishClose();
    // Ends the connection at once, without a close frame.
    void dropConnection();
    void armCloseTimeout();
    // Tells the budget how much is unsent; tookBytes: the peer has just taken some.
    void reportUnsent(bool tookBytes);
    // Tells the budget how much the message being received holds, when that has changed.
    void reportUnfinished();
    void leaveBudgets();
    // The frames of a message, or of one piece of it, written at once; -1 when they could not be.
    qint64 writeMessageFrames(const QByteArray& data, bool binary, bool first, bool last, int maximum);
    // Writes encoded frames at once, within the write limit; -1 when they could not be written.
    qint64 writeEncoded(const QByteArray& bytes);
    qint64 writeToTcp(const QByteArray& bytes);
    // Hands what is queued to the network now, instead of on the next turn of the event loop.
    void flushNow();

    QTcpSocket* innerSocket;
    int pingClock = 0;
    SocketRole role = RoleClient;
    ProtocolVersion protocolVersion;
    WsFrameCodec codec;
    ReceiveTurns turns;
    // Within a turn, replies wait for its end and leave together.
    bool inTurn = false;
    QString resourceName;
    QString host;
    QHostAddress hostAddress;
    quint16 port = 0;
    QString origin;
    QString protocol;
    QString extensions;
    bool closeFrameSent = false;
    bool closeFrameReceived = false;
    QString targetUrl;
    bool secure = false;
    std::unique_ptr<ClientHandshake> clientHandshake;
    QByteArray serverAccept;
    QByteArray clientKeyPassPhrase = DefaultClientKeyPassPhrase;
    QString tlsFileFolder;
    qint64 maxWriteBuffer = DefaultMaxWriteBuffer;
    // Bumped when the inner socket closes, so a close time-out armed before does nothing.
    quint32 closeGeneration = 0;
    std::shared_ptr<WsClock> clock = WsClock::system();
    BudgetShare unsentShare {this, clock};
    bool writingNow = false;
    BudgetShare unfinishedShare {this, clock};
    // A message was delivered since the last report: what is held now is of a new one.
    bool messageFinished = false;
};

} // namespace QtWebsocket
