#pragma once

#include "computeResultsInterface.h"

// The countermovement jump: the subject stands still, dips, jumps, flies and lands. The results
// are the phases of the jump in the vertical force and the measures taken on them, under
// "Countermovement", and the body mass as "WeightKG".
class computeCountermovementResults : public computeResultsInterface
{
public:
    int testType() const override;
    // Takes "MinForceThreshold" when the request holds a number there, else the default.
    bool setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason) override;
    bool checkLiveSample(const PlateSample& sample) override;
    bool computeResults(ChannelData& data, QVariantMap& results, QString& reason) override;

private:
    static constexpr double defaultMinForceThreshold = 15.0;

    // Newtons: the flight band is -threshold .. threshold; on the plate means above five times it.
    double minForceThreshold = defaultMinForceThreshold;
};
