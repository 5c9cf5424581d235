#pragma once

#include "computeResultsInterface.h"

// The sway test: the subject stands still and the centre of pressure wanders. The results are its
// path velocities and oscillation frequency, whole and per half of the recording, under "Sway".
class computeSwayResults : public computeResultsInterface
{
public:
    int testType() const override;
    bool setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason) override;
    bool checkLiveSample(const PlateSample& sample) override;
    bool computeResults(ChannelData& data, QVariantMap& results, QString& reason) override;
};
