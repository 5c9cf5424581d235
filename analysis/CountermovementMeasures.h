#pragma once

#include "CountermovementPhases.h"

#include <QString>
#include <QVariantMap>
#include <QVector>

// The second switch: the sample i in nE .. nG - 1 whose force integral up to nG comes closest to
// the integral from nG to take-off (first one on ties); nE when there is no such sample.
int secondSwitchIndex(const QVector<float>& fz, int nE, int nG, int nH);

// Velocity, displacement, the switch times, impulses, rates and heights of the jump whose phases
// are given, checked for plausibility. On success, measures holds the 51 result keys; on failure
// a reason is given and measures is left as it was.
bool computeCountermovementMeasures(const QVector<float>& fz, const CountermovementPhases& phases,
                                    QVariantMap& measures, QString& reason);
