#pragma once

#include "QWsServer.h"

class ConnectionHost;

// The WebSocket server of the service: every accepted client becomes an ExWsConnection.
class ExWsServer : public QtWebsocket::QWsServer
{
    Q_OBJECT
public:
    ExWsServer(QObject* parent, TransportFlags flags, ConnectionHost& host);

protected:
    QtWebsocket::QWsSocket* makeSocket(QTcpSocket* socket, QtWebsocket::QWsSocket::ProtocolVersion version) override;

private:
    ConnectionHost& host;
};
