#pragma once

#include <QString>
#include <QVariantMap>
#include <memory>

class ResultsStream;

// What the data-collection processor needs of the server: the stillness settings and the queued
// delivery of messages to a client connection (dropped when no connection has the ID).
class ProcessorHost
{
public:
    virtual ~ProcessorHost() = default;

    virtual int autostartStillnessSeconds() const = 0;
    virtual float autostartStillnessLevel() const = 0;

    // May be called from any thread; must not block on the connection. A reason says why a
    // recording stopped short.
    virtual void sendProgressToConnection(quint64 connectionId, int state, float value, int jumpType,
        const QString& testId, const QString& reason = QString()) = 0;
    virtual void sendJsonMapToConnection(quint64 connectionId, const QVariantMap& message) = 0;
    // A message too large to be made at once, made piece by piece as the connection sends it.
    virtual void sendResultsStreamToConnection(quint64 connectionId, std::shared_ptr<ResultsStream> stream) = 0;
};
