#pragma once

#include "WsClock.h"

#include <QByteArray>
#include <QList>
#include <QSslError>
#include <QString>
#include <QTcpServer>
#include <memory>

class QSslSocket;

namespace QtWebsocket {

// Accepts TCP connections, turns each into a TLS server socket with the key and certificate of
// "server-key.pem" and "server-crt.pem" (and the CA certificates of "ca.pem"), and hands the
// socket on once it is encrypted. The files are read for every connection.
class QTlsServer : public QTcpServer
{
    Q_OBJECT
public:
    static inline const QByteArray DefaultKeyPassPhrase = QByteArrayLiteral("lumdrafin-plorak-tuzag");
    static inline const QString KeyFileName = QStringLiteral("server-key.pem");
    static inline const QString CertificateFileName = QStringLiteral("server-crt.pem");
    // A peer that has not completed its TLS handshake by then is dropped.
    static constexpr int HandshakeTimeoutMs = 10000;

    explicit QTlsServer(QObject* parent = nullptr);

    // The pass phrase of "server-key.pem"; never written anywhere.
    void setKeyPassPhrase(const QByteArray& passPhrase) { keyPassPhrase = passPhrase; }
    // Where the files are; empty (the default) for the working directory.
    void setFileFolder(const QString& folder) { fileFolder = folder; }
    void setClock(std::shared_ptr<WsClock> value) { clock = std::move(value); }
    // A connection accepted by someone else, as if this server had accepted it.
    void takeDescriptor(qintptr descriptor);

signals:
    void newTlsConnection(QSslSocket* socket);

public slots:
    void displayTlsErrors(const QList<QSslError>& errors);
    void tlsSocketEncrypted();
    void test();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    // Drops a socket that has not been handed on.
    static void release(QSslSocket* socket);

    QByteArray keyPassPhrase = DefaultKeyPassPhrase;
    QString fileFolder;
    std::shared_ptr<WsClock> clock = WsClock::system();
};

} // namespace QtWebsocket
