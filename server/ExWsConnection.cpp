/*
 * Handles one WebSocket client. A text or binary frame reaches processMessage, which records when
 * it came and how long it was. dispatchJsonCommand then parses the JSON and routes it by its
 * upper-cased Command to a handler. Each handler asks the ConnectionHost and answers with an ACK
 * through sendAckResult or sendFailAckResult; these go through sendResultBack and sendJsonMap to
 * the outbox. A status timer sends STATUS messages, an idle watch closes quiet clients, and
 * refusals are logged at a bounded rate per interval. setup must run after the server gives the
 * socket its clock.
 */
#include "ExWsConnection.h"

#include "ClientInteger.h"
#include "ConnectionHost.h"
#include "ConnectionOutbox.h"
#include "JsonText.h"
#include "LogText.h"
#include "StandardGravity.h"
#include "TestTypes.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <limits>
#include <utility>

namespace {

// sendJsonMap and the server's worker-side writer both split a message around this key, so every
// message leaves room for its number in the same way.
const QString packetNumKey = QStringLiteral("PacketNum");

// Read and advanced on the main thread only.
quint64 nextConnectionId = 1;
// A refused request is echoed and logged whole up to this many bytes of its JSON text; a longer
// one is clipped, so that its reply and its log line cost what a small one costs.
constexpr qsizetype echoedRequestBytes = 1024;

// The UTF-8 length of a text the transport decoded from UTF-8 (so its surrogates are paired).
qsizetype utf8Length(QStringView text)
{
    // Each UTF-16 unit counts as the UTF-8 bytes it needs. A surrogate counts 2, so a pair gives
    // 4. "aé€" is 1 + 2 + 3 = 6 bytes.
    qsizetype bytes = 0;
    for (const QChar c : text)
        bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
    return bytes;
}

// The echo of a request too long to echo whole: its command and ID (when they are no list or
// object), the first bytes of its JSON text and its length as received.
QByteArray clippedEcho(const QVariantMap& request, const QByteArray& head, qsizetype requestBytes)
{
    // The echo holds the clipped head of the JSON text and the full request length, so the client
    // sees both what it sent and how much.
    QVariantMap echo {{QStringLiteral("Clipped"), QString::fromUtf8(head)}, {QStringLiteral("Length"), requestBytes}};
    for (const QString& key : {QStringLiteral("Command"), QStringLiteral("ID")}) {
        const QVariant value = request.value(key);
        // A list or object under Command or ID is left out, since it could make the echo as large
        // as the request.
        if (value.userType() != QMetaType::QVariantList && value.userType() != QMetaType::QVariantMap)
            echo.insert(key, value);
    }
    bool clipped = false;
    // The echo is already small, so no limit is set and the clipped flag is not read.
    return writeClientJson(echo, std::numeric_limits<qsizetype>::max(), clipped);
}


qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

qint64 idleCloseMs()
{
    // Computed once per process: the variable is read only on the first call.
    static const qint64 milliseconds = [] {
        bool ok = false;
        const int seconds = qEnvironmentVariableIntValue("TALVON_IDLE_CLOSE_SECONDS", &ok);
        // A timer takes an int of milliseconds: at most about 24 days.
        constexpr int longestSeconds = std::numeric_limits<int>::max() / 1000;
        // TALVON_IDLE_CLOSE_SECONDS=90 gives 90000 ms. A missing, non-numeric, zero or negative
        // value gives the default. 5000000 is clamped to 2147483 s, so the value still fits the
        // timer's int.
        if (!ok || seconds <= 0)
            return 1000 * qint64(ExWsConnection::defaultIdleCloseSeconds);
        return 1000 * qint64(std::min(seconds, longestSeconds));
    }();
    return milliseconds;
}

} // namespace

// IDs come from a process-wide counter that only the main thread advances, so the server's map
// gets a distinct key for each connection.
ExWsConnection::ExWsConnection(
    QObject* parent, QTcpSocket* socket, QtWebsocket::QWsSocket::ProtocolVersion version, ConnectionHost& connectionHost)
    : QtWebsocket::QWsSocket(parent, socket, version)
    , host(connectionHost)
    , id(nextConnectionId++)
    , outbox(new ConnectionOutbox(*this))
{
    // A frame and a whole message are both bounded by maximumRequestBytes, so an oversized request
    // is refused by the transport before it is parsed.
    setMaxFrameSize(maximumRequestBytes);
    setMaxMessageSize(maximumRequestBytes);
    connect(&statusTimer, &QTimer::timeout, this, &ExWsConnection::sendUpdateStatus);
    // Binary and text frames each reach their own processMessage overload through qOverload, since
    // frameReceived is overloaded.
    connect(this, qOverload<const QByteArray&, quint64>(&QWsSocket::frameReceived), this,
        qOverload<QByteArray, quint64>(&ExWsConnection::processMessage));
    connect(this, qOverload<const QString&, quint64>(&QWsSocket::frameReceived), this,
        qOverload<QString, quint64>(&ExWsConnection::processMessage));
}

ExWsConnection::~ExWsConnection()
{
    // Refusals counted but not logged in the current interval are reported here, so a closing
    // client does not hide them.
    reportUnloggedRefusals();
}

void ExWsConnection::setup()
{
    // Queued: the server gives the socket its clock after making it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The idle time is counted from setup, on the socket's clock, until a first request
            // arrives.
            lastRequestMs = socketClock()->msecsSinceEpoch();
            watchIdle(idleCloseMs());
        },
        Qt::QueuedConnection);
}

void ExWsConnection::watchIdle(qint64 afterMs)
{
    // The timer takes an int of milliseconds; idleCloseMs never exceeds int max, so the cast
    // cannot wrap.
    socketClock()->singleShot(static_cast<int>(afterMs), this, [this] {
        // A lab client that only listens to STATUS, waits for its test or takes a long result sends
        // nothing for long.
        const qint64 quietMs = static_cast<qint64>(socketClock()->msecsSinceEpoch() - lastRequestMs);
        // With a 60 s limit and a last request 45 s ago, the watch re-arms for 15 s. A client that
        // is quiet longer is still kept while STATUS runs, its test runs or bytes are unsent.
        // Otherwise it is closed only if it is still connected.
        if (quietMs < idleCloseMs())
            watchIdle(idleCloseMs() - quietMs);
        else if (statusTimer.isActive() || runsTest || unsentBytes() > 0)
            watchIdle(idleCloseMs());
        else if (state() == ConnectedState)
            close(StatusGoingAway, QStringLiteral("Idle"));
    });
}

void ExWsConnection::shutdown()
{
    // The timer stops first, so no STATUS is queued after the close.
    statusTimer.stop();
    // From here on nothing reaches the handlers and nobody hears of the disconnection.
    disconnect(this, nullptr, nullptr, nullptr);
    // The server stops, pauses or moves to another port.
    close(StatusGoingAway);
}

void ExWsConnection::processMessage(QString text, quint64 receivedMs)
{
    lastRequestMs = receivedMs;
    // Measured only when a refusal clips its echo; released once handled.
    requestText = text;
    binaryRequestBytes = 0;
    dispatchJsonCommand(text, receivedMs);
    // Cleared after dispatch, so a large request is not held between messages.
    requestText.clear();
}

void ExWsConnection::processMessage(QByteArray bytes, quint64 receivedMs)
{
    lastRequestMs = receivedMs;
    // A binary request ends at its first NUL and is read as Latin-1, one character per byte. 10
    // bytes with a NUL at index 6 are dispatched as 6 characters, and requestBytes reports 6.
    const qsizetype end = bytes.indexOf('\0');
    binaryRequestBytes = end < 0 ? bytes.size() : end;
    dispatchJsonCommand(QString::fromLatin1(end < 0 ? bytes : bytes.left(end)), receivedMs);
}

qsizetype ExWsConnection::requestBytes() const
{
    // Text is kept only for text frames; a binary frame leaves it empty and its byte count is
    // used.
    return requestText.isEmpty() ? binaryRequestBytes : utf8Length(requestText);
}

void ExWsConnection::dispatchJsonCommand(const QString& text, quint64 receivedMs)
{
    bool ok = false;
    QVariantMap request = jsonTextToMap(text, ok);
    QString command;
    QString requestId;
    if (ok) {
        // Inserting lookups: keys the request lacks show as null in the echo of a failure.
        command = request[QStringLiteral("Command")].toString().trimmed().toUpper();
        requestId = request[QStringLiteral("ID")].toString().trimmed();
        // Both Command and ID must be non-empty after trimming. The command is upper-cased, so
        // "begin" matches BEGIN.
        ok = !command.isEmpty() && !requestId.isEmpty();
    }
    if (!ok) {
        // requestId may be empty here; the failure still echoes what was parsed, or "{}" when
        // nothing was.
        sendFailAckResult(requestId, request, QStringLiteral("Bad json input/missing command or id"), receivedMs);
        countUnreadable();
        return;
    }
    // The table is built once; a linear search over ten names costs nothing beside the JSON parse.
    static const std::pair<const char*, Handler> handlers[] = {
        {"STARTSTATUS", &ExWsConnection::processStartStatus},
        {"STOPSTATUS", &ExWsConnection::processStopStatus},
        {"CLOSE", &ExWsConnection::processClose},
        {"CONFIG", &ExWsConnection::processConfig},
        {"GETCONFIG", &ExWsConnection::processGetConfig},
        {"BEGIN", &ExWsConnection::processBegin},
        {"END", &ExWsConnection::processEnd},
        {"ABORT", &ExWsConnection::processAbort},
        {"GETRESULTS", &ExWsConnection::processGetResults},
        {"GETRESULTSLIST", &ExWsConnection::processGetResultsList},
    };
    for (const auto& [name, handler] : handlers) {
        if (command == QLatin1String(name)) {
            // Any known command resets the count, even if its handler then refuses the request.
            unreadableInARow = 0;
            (this->*handler)(requestId, request, receivedMs);
            return;
        }
    }
    sendFailAckResult(requestId, request, QStringLiteral("Unknown command"), receivedMs);
    countUnreadable();
}

void ExWsConnection::countUnreadable()
{
    // The test is equality, so the close happens once, when the count reaches the limit; later
    // unreadable requests do not close again.
    if (++unreadableInARow == unreadableRequestLimit && state() == ConnectedState)
        close(StatusPolicyViolation, QStringLiteral("Too many unreadable requests"));
}

void ExWsConnection::logRefusal(const QString& reason, const QByteArray& echo, bool clipped)
{
    // The first refusal of an interval starts its timer. When the timer fires, the unlogged count
    // is reported and both counters start again.
    if (!refusalIntervalRunning) {
        refusalIntervalRunning = true;
        socketClock()->singleShot(refusalLogIntervalMs, this, [this] {
            reportUnloggedRefusals();
            refusalIntervalRunning = false;
            refusalsLogged = 0;
        });
    }
    // Once this interval's quota is logged, further refusals are only counted.
    if (refusalsLogged == loggedRefusalsPerInterval) {
        ++refusalsUnlogged;
        return;
    }
    ++refusalsLogged;
    QString input = QString::fromUtf8(echo);
    // The log line carries the clipped echo and the full length, measured by requestBytes while
    // the request is still held.
    if (clipped)
        input += QStringLiteral("... (%1 bytes)").arg(requestBytes());
    // Unquoted, yet escaped: JSON leaves line and paragraph separators and C1 controls as sent.
    qDebug().noquote() << "Sending fail result:" << escapedForLog(reason) << "for input json:" << escapedForLog(input);
}

void ExWsConnection::reportUnloggedRefusals()
{
    if (refusalsUnlogged > 0)
        qDebug().noquote() << QStringLiteral("Refused requests not logged: %1 (connection %2)")
                                  .arg(refusalsUnlogged)
                                  .arg(id);
    refusalsUnlogged = 0;
}

void ExWsConnection::sendJsonMap(QVariantMap map)
{
    // A map that cannot be written goes out as the text null, numbered like any message.
    outbox->send(writeJsonObjectAround(map, packetNumKey));
}

void ExWsConnection::sendJsonParts(QByteArray before, QByteArray after)
{
    // The parts come from a writer that succeeded, so they are marked usable as they stand.
    outbox->send(JsonObjectParts {std::move(before), std::move(after), true});
}

void ExWsConnection::sendResultsStream(std::shared_ptr<ResultsStream> stream)
{
    outbox->send(std::move(stream));
}

void ExWsConnection::sendResultBack(QVariantMap map, quint64 receivedMs)
{
    // Both timestamps let a client measure how long the server took with its request.
    map.insert(QStringLiteral("TimestampReceived"), receivedMs);
    map.insert(QStringLiteral("TimestampSent"), nowMs());
    sendJsonMap(std::move(map));
}

void ExWsConnection::sendAckResult(QString requestId, QVariantMap map, quint64 receivedMs)
{
    map.insert(QStringLiteral("Command"), QStringLiteral("ACK"));
    map.insert(QStringLiteral("ID"), requestId);
    map.insert(QStringLiteral("Result"), QStringLiteral("OK"));
    sendResultBack(std::move(map), receivedMs);
}

void ExWsConnection::sendFailAckResult(QString requestId, QVariantMap request, QString reason, quint64 receivedMs)
{
    QVariantMap map {{QStringLiteral("Command"), QStringLiteral("ACK")}, {QStringLiteral("ID"), requestId},
        {QStringLiteral("Result"), QStringLiteral("FAIL")}};
    if (!reason.isEmpty())
        map.insert(QStringLiteral("Reason"), reason);
    bool clipped = false;
    // The request is written with a 1024-byte limit. If it was clipped, the client gets
    // clippedEcho instead, and the log gets the clipped head.
    const QByteArray echo = writeClientJson(request, echoedRequestBytes, clipped);
    // Only a request that could not be parsed is empty here: a parsed one gained Command and ID
    // from the inserting lookups.
    if (request.isEmpty())
        map.insert(QStringLiteral("YOUSENT"), QStringLiteral("{}"));
    else
        map.insert(QStringLiteral("YOUSENT"),
            QVariant::fromValue(JsonFragment {clipped ? clippedEcho(request, echo, requestBytes()) : echo}));
    logRefusal(reason, echo, clipped);
    sendResultBack(std::move(map), receivedMs);
}

void ExWsConnection::processStartStatus(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    // A ResponseRate that clientInteger rejects fails the request and leaves the status timer as
    // it was.
    const std::optional<int> rate = clientInteger(request[QStringLiteral("ResponseRate")], 1);
    if (!rate) {
        sendFailAckResult(requestId, request, QStringLiteral("Bad ResponseRate value"), receivedMs);
        return;
    }
    // The request's ID becomes the ID every following STATUS carries.
    handleInitCommand(requestId, *rate);
    sendAckResult(requestId, QVariantMap(), receivedMs);
}

void ExWsConnection::processStopStatus(const QString& requestId, QVariantMap, quint64 receivedMs)
{
    handleStopCommand();
    sendAckResult(requestId, QVariantMap(), receivedMs);
}

void ExWsConnection::processClose(const QString& requestId, QVariantMap, quint64 receivedMs)
{
    // CLOSE aborts any test this connection runs; when it runs none, the ACK is still sent.
    host.abortTest(id);
    sendAckResult(requestId, QVariantMap(), receivedMs);
    // Queued behind the PROGRESS messages of the abort.
    QMetaObject::invokeMethod(this, "disconnectFromHost", Qt::QueuedConnection);
}

void ExWsConnection::processConfig(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    host.applyConfigMap(request);
    sendAckResult(requestId, QVariantMap(), receivedMs);
}

void ExWsConnection::processGetConfig(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    // The ACK goes out before the CONFIG message, so the client receives them in that order.
    sendAckResult(requestId, QVariantMap(), receivedMs);
    QVariantMap config {{QStringLiteral("Command"), QStringLiteral("CONFIG")}, {QStringLiteral("ID"), requestId}};
    host.getConfigMap(request, &config);
    sendJsonMap(config);
}

void ExWsConnection::processBegin(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    QVariantMap reply;
    if (host.startTest(id, requestId, request, reply)) {
        // Set so that the idle watch keeps this client while its test runs; PROGRESS messages
        // update it later.
        runsTest = true;
        sendAckResult(requestId, reply, receivedMs);
        return;
    }
    // The host may give its own reason in the reply; otherwise a generic one is sent.
    QString reason = reply.value(QStringLiteral("Reason")).toString();
    if (reason.isEmpty())
        reason = QStringLiteral("Bad input values");
    sendFailAckResult(requestId, request, reason, receivedMs);
}

void ExWsConnection::processEnd(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    if (host.endTest(id))
        sendAckResult(requestId, QVariantMap(), receivedMs);
    else
        sendFailAckResult(requestId, request, QStringLiteral("Test not started by this connection"), receivedMs);
}

void ExWsConnection::processAbort(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    if (host.abortTest(id))
        sendAckResult(requestId, QVariantMap(), receivedMs);
    else
        sendFailAckResult(requestId, request, QStringLiteral("Test not started by this connection"), receivedMs);
}

void ExWsConnection::processGetResults(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    const bool includeForceData = request[QStringLiteral("IncludeForceData")].toBool();
    // A value beyond the int range asks for one averaged value per channel, never a wrapped one.
    const int downsample = std::max(clientIntegerSaturated(request[QStringLiteral("Downsample")]).value_or(1), 1);
    const bool allDataChannels = request[QStringLiteral("AllDataChannels")].toBool();
    // forceChannelsOnly is the inverse of AllDataChannels, so a request without that key gets only
    // the force channels.
    if (host.getTestResults(id, requestId, receivedMs, includeForceData, !allDataChannels, downsample))
        sendAckResult(requestId, QVariantMap(), receivedMs);
    else
        sendFailAckResult(requestId, request, QStringLiteral("No test results for given id"), receivedMs);
}

void ExWsConnection::processGetResultsList(const QString& requestId, QVariantMap request, quint64 receivedMs)
{
    if (host.getTestResultsList(id, requestId, receivedMs))
        sendAckResult(requestId, QVariantMap(), receivedMs);
    else
        sendFailAckResult(requestId, request, QStringLiteral("Unable to get test results list (internal error)"),
            receivedMs);
}

void ExWsConnection::handleInitCommand(QString statusIdentifier, int interval)
{
    if (!statusIdentifier.isEmpty())
        statusId = statusIdentifier;
    statusTimer.stop();
    // The timer restarts only for an interval above 1 ms. ResponseRate 500 sends STATUS every 500
    // ms; 1 stops STATUS and still ACKs.
    if (interval > 1)
        statusTimer.start(interval);
}

void ExWsConnection::handleStopCommand()
{
    statusTimer.stop();
}

void ExWsConnection::sendUpdateStatus()
{
    QVariantMap map {{QStringLiteral("Command"), QStringLiteral("STATUS")}, {QStringLiteral("Timestamp"), nowMs()},
        {QStringLiteral("ID"), statusId}};
    addDeviceFields(map);
    TestState state = TestNotRunning;
    TestType type = InvalidTestType;
    int samples = 0;
    host.testStatus(&state, &type, &samples);
    map.insert(QStringLiteral("Status"), stateName(state));
    // JumpType and SamplesCollected appear only while a test runs.
    if (state != TestNotRunning) {
        map.insert(QStringLiteral("JumpType"), typeName(type));
        map.insert(QStringLiteral("SamplesCollected"), samples);
    }
    sendJsonMap(map);
}

void ExWsConnection::sendProgressUpdate(TestState state, float value, TestType jumpType, QString testId, QString reason)
{
    // Each PROGRESS updates runsTest; a final TestNotRunning lets the idle watch close the client
    // again.
    runsTest = state != TestNotRunning;
    QVariantMap map {{QStringLiteral("Command"), QStringLiteral("PROGRESS")}, {QStringLiteral("ID"), testId},
        {QStringLiteral("Timestamp"), nowMs()}};
    addDeviceFields(map);
    map.insert(QStringLiteral("JumpType"), typeName(jumpType));
    map.insert(QStringLiteral("Status"), stateName(state));
    // While waiting for stillness, value is the seconds still to wait; in every other state it is
    // the number of samples collected.
    if (state == TestWaitingForStill) {
        map.insert(QStringLiteral("TimeRemainSec"), static_cast<double>(value));
        map.insert(QStringLiteral("SamplesCollected"), 0);
    } else {
        map.insert(QStringLiteral("SamplesCollected"), static_cast<double>(value));
    }
    if (!reason.isEmpty())
        map.insert(QStringLiteral("Reason"), reason);
    sendJsonMap(map);
}

void ExWsConnection::addDeviceFields(QVariantMap& map) const
{
    // The host returns a copy taken under the sample lock, so all fields come from one sample.
    const PlateSample sample = host.latestSample();
    map.insert(QStringLiteral("Connected"), sample.connected);
    // WeightKG is FZ divided by standardGravity; the force and moment fields follow unchanged.
    map.insert(QStringLiteral("WeightKG"), static_cast<double>(sample.FZ) / standardGravity);
    map.insert(QStringLiteral("FX"), sample.FX);
    map.insert(QStringLiteral("FY"), sample.FY);
    map.insert(QStringLiteral("FZ"), sample.FZ);
    map.insert(QStringLiteral("MX"), sample.MX);
    map.insert(QStringLiteral("MY"), sample.MY);
    map.insert(QStringLiteral("MZ"), sample.MZ);
    map.insert(QStringLiteral("COPx"), sample.COPx);
    map.insert(QStringLiteral("COPy"), sample.COPy);
}
