/*
 * Helpers that run an analysis the way the processor does and keep its verdict, results and reason
 * together; runCountermovement sets the force threshold and builds the channels from the vertical
 * force with channelsWith.
 */
#include "AnalysisRun.h"

#include "JumpModel.h"
#include "computeCountermovementResults.h"

QVariantMap AnalysisRun::countermovement() const
{
    return results.value(QStringLiteral("Countermovement")).toMap();
}

AnalysisRun runAnalysis(computeResultsInterface& analysis, ChannelData data)
{
    AnalysisRun run;
    run.results.insert(QStringLiteral("Result"), QStringLiteral("OK"));
    run.ok = analysis.computeResults(data, run.results, run.reason);
    return run;
}

AnalysisRun runCountermovement(const QVector<float>& fz, double threshold)
{
    computeCountermovementResults analysis;
    QVariantMap parameters;
    QString reason;
    analysis.setParameters({{QStringLiteral("MinForceThreshold"), threshold}}, parameters, reason);
    return runAnalysis(analysis, channelsWith(fz));
}
