/*
 * Tests how PrivilegedPort handles ports below 1024. installArguments records such a port, other
 * than 80, as "-port N" for the installed service, and installedFrom reads that port back from a
 * command line. refusal stops an account other than root from trying any low port but the
 * installed one. A command line that names no usable low port reads back as 80.
 */
#include "PrivilegedPort.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(PrivilegedPort, TheInstallRecordsOnlyALowPortOtherThan80AndTheServiceReadsItBack)
{
    const struct {
        int found;
        QStringList recorded;
        int installed;
    } cases[] = {
        {80, {}, 80},
        {443, {QStringLiteral("-port"), QStringLiteral("443")}, 443},
        {1023, {QStringLiteral("-port"), QStringLiteral("1023")}, 1023},
        // A port from 1024 up needs no right; the service may still bind 80.
        {1024, {}, 80},
        {8080, {}, 80},
    };
    for (const auto& c : cases) {
        const QStringList recorded = PrivilegedPort::installArguments(c.found);
        EXPECT_EQ(recorded, c.recorded) << c.found;
        // The recorded arguments follow a program path, as they would in an installed command
        // line. For example, 443 records "-port 443" and reads back 443, while 8080 records
        // nothing and reads back 80.
        EXPECT_EQ(PrivilegedPort::installedFrom(QStringList {QStringLiteral("/opt/talvon/DravikTalvonFPServer")} + recorded),
            c.installed)
            << c.found;
    }
}

TEST(PrivilegedPort, ACommandLineThatNamesNoLowPortMeans80)
{
    // The last line names 22 only after -e, and it still reads back as 80, so a -port placed there
    // is not taken.
    const QStringList commandLines[] = {
        {QStringLiteral("server")},
        {QStringLiteral("server"), QStringLiteral("-port")},
        {QStringLiteral("server"), QStringLiteral("-port"), QStringLiteral("twenty-two")},
        {QStringLiteral("server"), QStringLiteral("-port"), QStringLiteral("0")},
        {QStringLiteral("server"), QStringLiteral("-port"), QStringLiteral("8080")},
        {QStringLiteral("server"), QStringLiteral("-e"), QStringLiteral("-port"), QStringLiteral("22")},
    };
    for (const QStringList& arguments : commandLines)
        EXPECT_EQ(PrivilegedPort::installedFrom(arguments), 80) << arguments.join(QLatin1Char(' ')).toStdString();
}

TEST(PrivilegedPort, AnAccountOtherThanRootMayTryNoLowPortButTheInstalledOne)
{
    const PrivilegedPort port(443);
    for (int allowed : {443, 1024, 8080, 65535})
        EXPECT_TRUE(port.refusal(allowed).isEmpty()) << allowed;
    for (int other : {22, 25, 80, 1023}) {
        // Root gets no refusal for any port, so what is expected depends on the account that runs
        // the test.
        if (geteuid() == 0) {
            EXPECT_TRUE(port.refusal(other).isEmpty()) << "root binds what it likes: " << other;
        } else {
            EXPECT_EQ(port.refusal(other),
                QStringLiteral("port %1 is below 1024 and the service was installed for port 443").arg(other));
        }
    }
}
