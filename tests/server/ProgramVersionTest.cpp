#include "ProgramVersion.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

TEST(ProgramVersion, IsTheVersionEmbeddedInTheProgramFile)
{
    // Before an application object exists the path comes from the system; afterwards from Qt.
    EXPECT_EQ(programVersionString(), QStringLiteral(TALVON_EXPECTED_VERSION));
    int argc = 1;
    char name[] = "server_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    EXPECT_EQ(programVersionString(), QStringLiteral(TALVON_EXPECTED_VERSION));
}
