/*
 * Checks through the computeResultsInterface base that computeRawResults reports test type 0,
 * accepts any request and any live sample, and asks for no special collection. It also checks that
 * it leaves both the parameter and the result maps exactly as given.
 */
#include "computeRawResults.h"

#include <gtest/gtest.h>

#include <memory>

TEST(RawResults, AcceptsEverythingAndComputesNothing)
{
    std::unique_ptr<computeResultsInterface> raw = std::make_unique<computeRawResults>();
    EXPECT_EQ(raw->testType(), 0);

    const QVariantMap request{{QStringLiteral("Command"), QStringLiteral("BEGIN")},
                              {QStringLiteral("JumpType"), QStringLiteral("RAW")},
                              {QStringLiteral("MinForceThreshold"), 3},
                              {QStringLiteral("Anything"), true}};
    const QVariantMap given{{QStringLiteral("MaxSamples"), 1000}, {QStringLiteral("MaxMSOffPlate"), 0}};
    // Kept apart from given, so the comparison afterwards shows the call changed nothing.
    QVariantMap parameters = given;
    QString reason;
    EXPECT_TRUE(raw->setParameters(request, parameters, reason));
    EXPECT_EQ(parameters, given);
    EXPECT_TRUE(reason.isEmpty());

    // A default-constructed sample, accepted as it is.
    PlateSample offPlate;
    EXPECT_TRUE(raw->checkLiveSample(offPlate));

    const CollectionFlags flags = raw->collectionFlags();
    EXPECT_FALSE(flags.skipStillnessWait);
    EXPECT_FALSE(flags.handlesOffPlate);

    ChannelData data(6, QVector<float>(10, 1.0f));
    const QVariantMap stored{{QStringLiteral("Result"), QStringLiteral("OK")}};
    QVariantMap results = stored;
    EXPECT_TRUE(raw->computeResults(data, results, reason));
    EXPECT_EQ(results, stored);
    EXPECT_TRUE(reason.isEmpty());
}
