#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

class ResultsStream;

// Where stored results go: the queued delivery of messages to a client connection (dropped when
// no connection has the ID). May be called from any thread; must not block on the connection.
class ResultsReceiver
{
public:
    virtual ~ResultsReceiver() = default;

    virtual void sendJsonMapToConnection(quint64 connectionId, const QVariantMap& message) = 0;
    // A message too large to be made at once, made piece by piece as the connection sends it.
    virtual void sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream) = 0;
};
