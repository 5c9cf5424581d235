/*
 * Turns each accepted client socket into an ExWsConnection that is parented to the server and
 * shares its ConnectionHost.
 */
#include "ExWsServer.h"

#include "ExWsConnection.h"

ExWsServer::ExWsServer(QObject* parent, TransportFlags flags, ConnectionHost& connectionHost)
    : QtWebsocket::QWsServer(parent, flags)
    , host(connectionHost)
{
}

QtWebsocket::QWsSocket* ExWsServer::makeSocket(QTcpSocket* socket, QtWebsocket::QWsSocket::ProtocolVersion version)
{
    auto* connection = new ExWsConnection(this, socket, version, host);
    // Set up before it is handed back to the base server.
    connection->setup();
    return connection;
}
