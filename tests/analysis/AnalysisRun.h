#pragma once

#include "computeResultsInterface.h"

#include <QVector>

// What one computeResults call gave.
struct AnalysisRun
{
    bool ok = false;
    QVariantMap results;
    QString reason;

    QVariantMap countermovement() const;
};

// Runs the analysis on the channels, starting from results that hold "Result" "OK" as the
// processor prepares them.
AnalysisRun runAnalysis(computeResultsInterface& analysis, ChannelData data);

// Runs a countermovement analysis with the given force threshold on a vertical force alone.
AnalysisRun runCountermovement(const QVector<float>& fz, double threshold = 15.0);
