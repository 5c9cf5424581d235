#pragma once

#include "PlateSample.h"
#include "TestTypes.h"

#include <QString>
#include <QVariantMap>

// What a client connection needs of the server: the tests it runs, the stored results, the
// settings and the latest sample. The host outlives every connection it is handed to.
class ConnectionHost
{
public:
    virtual ~ConnectionHost() = default;

    // The reply carries a "Reason" when the test cannot start.
    virtual bool startTest(quint64 connectionId, const QString& testId, const QVariantMap& request, QVariantMap& reply) = 0;
    // False when this connection runs no test.
    virtual bool endTest(quint64 connectionId) = 0;
    virtual bool abortTest(quint64 connectionId) = 0;
    virtual void testStatus(TestState* state, TestType* type, int* samples) = 0;

    // True when the results (or the list) are on their way to the connection.
    virtual bool getTestResults(quint64 connectionId, const QString& testId, quint64 receivedMs, bool includeForceData,
        bool forceChannelsOnly, int downsample) = 0;
    virtual bool getTestResultsList(quint64 connectionId, const QString& requestId, quint64 receivedMs) = 0;

    // The GETCONFIG reply and the CONFIG request.
    virtual void getConfigMap(QVariantMap request, QVariantMap* reply) const = 0;
    virtual void applyConfigMap(QVariantMap request) = 0;

    virtual PlateSample latestSample() const = 0;
};
