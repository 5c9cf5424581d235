#pragma once

#include "QWsSocket.h"
#include "TestTypes.h"

#include <memory>

#include <QString>
#include <QTimer>
#include <QVariantMap>

class ConnectionHost;
class ConnectionOutbox;
class ResultsStream;

// One client of the server: reads each message as a JSON request, runs its command and answers
// with exactly one ACK; also sends the STATUS stream, PROGRESS of its tests, CONFIG and results.
// Lives on the main thread; other threads reach it only by queued calls (sendJsonMap,
// sendJsonParts, sendProgressUpdate, sendResultsStream).

class ExWsConnection : public QtWebsocket::QWsSocket
{
    Q_OBJECT
public:
    ExWsConnection(
        QObject* parent, QTcpSocket* socket, QtWebsocket::QWsSocket::ProtocolVersion version, ConnectionHost& host);
    ~ExWsConnection() override;

    // Unique for the whole run; the first connection is 1, and 0 never names one.
    quint64 connectionId() const { return id; }
    // A RESULTS message with force data, sent piece by piece after what is already waiting.
    void sendResultsStream(std::shared_ptr<ResultsStream> stream);
    // A reason, when there is one, says why the recording stopped short.
    void sendProgressUpdate(TestState state, float value, TestType jumpType, QString testId, QString reason = QString());
    // Requests larger than this are refused with close code 1009 as soon as their length is known:
    // no valid request comes near it.
    static constexpr qint64 maximumRequestBytes = 1024 * 1024;
    // Of a connection's refused requests, this many are logged per interval; the rest are counted
    // in one line when the interval ends (or the connection closes).
    static constexpr int loggedRefusalsPerInterval = 10;
    static constexpr int refusalLogIntervalMs = 10000;
    // A connection whose requests are this many times in a row unreadable or of no known command
    // is closed with code 1008.
    static constexpr int unreadableRequestLimit = 100;
    // A connection that has sent no request for this long, and runs no STATUS stream and no test
    // and has nothing unsent, is closed with code 1001 (TALVON_IDLE_CLOSE_SECONDS in the server's environment sets
    // another time).
    static constexpr int defaultIdleCloseSeconds = 600;

public slots:
    void setup();
    void shutdown();
    void handleInitCommand(QString statusIdentifier, int interval);
    void handleStopCommand();
    void sendJsonMap(QVariantMap map);
    // A message already written by another thread, without its "PacketNum".
    void sendJsonParts(QByteArray before, QByteArray after);
    void sendResultBack(QVariantMap map, quint64 receivedMs);
    void sendAckResult(QString requestId, QVariantMap map, quint64 receivedMs);
    void sendFailAckResult(QString requestId, QVariantMap request, QString reason, quint64 receivedMs);
    void sendUpdateStatus();
    void processMessage(QString text, quint64 receivedMs);
    void processMessage(QByteArray bytes, quint64 receivedMs);

private:
    using Handler = void (ExWsConnection::*)(const QString&, QVariantMap, quint64);

    void dispatchJsonCommand(const QString& text, quint64 receivedMs);
    void processStartStatus(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processStopStatus(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processClose(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processConfig(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processGetConfig(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processBegin(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processEnd(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processAbort(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processGetResults(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void processGetResultsList(const QString& requestId, QVariantMap request, quint64 receivedMs);
    void addDeviceFields(QVariantMap& map) const;
    // Closes the connection once it is idle; checked again whenever the idle time could be over.
    void watchIdle(qint64 afterMs);
    // Counts a request refused before any command ran; closes the connection past the limit.
    void countUnreadable();
    // Logs a refusal, or only counts it once the interval's lines are used up.
    void logRefusal(const QString& reason, const QByteArray& echo, bool clipped);
    void reportUnloggedRefusals();
    // The size in bytes of the request being handled, as the client sent it.
    qsizetype requestBytes() const;

    ConnectionHost& host;
    quint64 id;
    // The text request being handled, or for a binary one only its size.
    QString requestText;
    qsizetype binaryRequestBytes = 0;
    quint64 lastRequestMs = 0;
    // A test begun here has not yet reported notrunning.
    bool runsTest = false;
    int unreadableInARow = 0;
    bool refusalIntervalRunning = false;
    int refusalsLogged = 0;
    int refusalsUnlogged = 0;
    QString statusId;
    ConnectionOutbox* outbox;
    QTimer statusTimer;
};
