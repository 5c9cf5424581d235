#pragma once

#include "QWsServer.h"
#include "QWsSocket.h"

#include <QByteArray>
#include <QList>
#include <QStringList>

// A client socket with a record of what it signalled.
class ClientProbe
{
public:
    explicit ClientProbe(int version = 13);

    // Waits (bounded) for the next handshake to end either way; true when connected.
    bool waitForConnected();
    bool waitForMessages(qsizetype count);
    bool waitForDisconnected();

    QtWebsocket::QWsSocket socket;
    int connects = 0;
    int disconnects = 0;
    int stateChanges = 0;
    QList<QAbstractSocket::SocketError> errors;
    QStringList texts;
    QList<QByteArray> binaries;
};

// Makes every socket the server hands over send back what it receives.
void echoEveryConnection(QtWebsocket::QWsServer& server);
