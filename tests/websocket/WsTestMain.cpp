#include "FreshRoot.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Sockets need an application object; each test runs in its own process with its own root.
int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    FreshRoot root;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
