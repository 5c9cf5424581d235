#pragma once

#include "computeResultsInterface.h"

// The raw test: records until the processor's own rules end it and computes nothing.
class computeRawResults : public computeResultsInterface
{
public:
    int testType() const override;
    bool setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason) override;
    bool checkLiveSample(const PlateSample& sample) override;
    bool computeResults(ChannelData& data, QVariantMap& results, QString& reason) override;
};
