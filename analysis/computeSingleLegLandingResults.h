#pragma once

#include "MonotonicClock.h"
#include "Stopwatch.h"
#include "computeResultsInterface.h"

#include <memory>

// The single-leg landing: the subject lands on one leg and tries to stand still on it. Recording
// starts at once and ends by this analysis' own off-plate rule. The results are the peak force
// and a force integral relative to body weight and the times to stabilisation of the vertical
// and of the two horizontal forces, at the top level of the results.
class computeSingleLegLandingResults : public computeResultsInterface
{
public:
    // The off-plate rule times on this clock.
    explicit computeSingleLegLandingResults(
        std::shared_ptr<const MonotonicClock> clock = std::make_shared<MonotonicClock>());

    int testType() const override;
    // Refuses a test without a weight of at least 1 kg. "MaxMSOffPlate" stays from one test to the
    // next when a request lacks it; the other settings start from their defaults every time.
    bool setParameters(const QVariantMap& request, QVariantMap& parameters, QString& reason) override;
    // False once the subject, after having been on the plate and left it, has stayed off it for
    // maxMsOffPlate milliseconds of wall-clock time.
    bool checkLiveSample(const PlateSample& sample) override;
    bool computeResults(ChannelData& data, QVariantMap& results, QString& reason) override;
    CollectionFlags collectionFlags() const override;

private:
    static constexpr double defaultMinForceThreshold = 15.0;
    static constexpr int defaultRequiredStabilityDuration = 200;

    // Newtons: below it a sample counts as unloaded when the landing is located.
    double minForceThreshold = defaultMinForceThreshold;
    double weightKg = 0.0;
    // Samples: how long the vertical force must stay near body weight to count as stable.
    int requiredStabilityDuration = defaultRequiredStabilityDuration;
    // The off-plate rule: -1 not armed, 0 waiting for the subject, 1 on the plate, 2 left it.
    int landingPhase = -1;
    int maxMsOffPlate = 500;
    std::shared_ptr<const MonotonicClock> clock;
    // Runs while the current off-plate stretch is timed.
    Stopwatch offPlateTimer;
};
