/*
 * Tests two things: reading the bound on unfinished data, given in MiB, and raising the limit on
 * open descriptors up to its hard limit.
 */
#include "ResourceLimits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

// The bound comes in whole MiB from 1 to 1 TiB; anything else is refused, never wrapped or cut.
TEST(ResourceLimits, UnfinishedBoundTakesWholeMiBWithinItsRange)
{
    constexpr qint64 MiB = 1024 * 1024;
    const struct {
        const char* text;
        std::optional<qint64> bytes;
    } cases[] = {
        {"16", 16 * MiB},
        {" 8 ", 8 * MiB},
        {"1", MiB},
        {"1048576", MaxUnfinishedBoundMib * MiB},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"1048577", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1.5", std::nullopt},
        {"16M", std::nullopt},
        {"", std::nullopt},
    };
    // Surrounding spaces are accepted. A sign, a fraction, a unit, zero, empty text or anything
    // above 1048576 MiB (1 TiB) gives no bound, and the two huge values check overflow.
    for (const auto& c : cases)
        EXPECT_EQ(unfinishedBoundFrom(QString::fromLatin1(c.text)), c.bytes) << c.text;
}

TEST(ResourceLimits, DescriptorLimitIsRaisedToTheHardLimit)
{
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    // The soft limit is lowered to 256, or to the hard limit if that is smaller, so that
    // raiseDescriptorLimit has something to raise. The saved limits are restored at the end.
    lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(raiseDescriptorLimit(), static_cast<quint64>(saved.rlim_max));
    rlimit now {};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}
