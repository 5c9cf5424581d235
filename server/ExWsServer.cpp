#include "ExWsServer.h"

#include "ExWsConnection.h"

ExWsServer::ExWsServer(QObject* parent, TransportFlags flags)
    : QtWebsocket::QWsServer(parent, flags)
{
}

QtWebsocket::QWsSocket* ExWsServer::makeSocket(QTcpSocket* socket, QtWebsocket::QWsSocket::ProtocolVersion version)
{
    auto* connection = new ExWsConnection(this, socket, version);
    connection->setup();
    return connection;
}
