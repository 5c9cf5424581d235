#pragma once

#include "ChannelData.h"
#include "CollectionFlags.h"
#include "PlateSample.h"

#include <QString>
#include <QVariantMap>

// What the data-collection processor knows of an analysis. One object serves every test of its
// type, one test after another; failures are a false result with a reason, never an exception.
class computeResultsInterface
{
public:
    virtual ~computeResultsInterface();

    // The test type code the analysis serves.
    virtual int testType() const = 0;
    // Takes the analysis' own keys from a BEGIN request and writes every value it will use into
    // parameters; false refuses the test with a reason.
    virtual bool setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason) = 0;
    // Sees every recorded sample; false ends the recording.
    virtual bool checkLiveSample(const PlateSample& sample) = 0;
    // Adds the result keys to results; false declares the computation failed, with a reason.
    virtual bool computeResults(ChannelData& data, QVariantMap& results, QString& reason) = 0;
    // Must not change during a test.
    virtual CollectionFlags collectionFlags() const;
};
