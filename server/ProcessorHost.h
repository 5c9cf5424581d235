#pragma once

#include "ResultsReceiver.h"
#include "TestTypes.h"

#include <QString>

// What the data-collection processor needs of the server: the stillness settings, the progress
// of a test and the delivery of its results to the client connection that runs it.
class ProcessorHost : public ResultsReceiver
{
public:
    virtual int autostartStillnessSeconds() const = 0;
    virtual float autostartStillnessLevel() const = 0;

    // May be called from any thread; must not block on the connection. A reason says why a
    // recording stopped short.
    virtual void sendProgressToConnection(quint64 connectionId, TestState state, float value, TestType jumpType,
        const QString& testId, const QString& reason = QString()) = 0;
};
