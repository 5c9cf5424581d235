/*
 * Runs talvon-sc shutdown on the root within 20 s. The destructor does this before the base class
 * removes the folder.
 */
#include "ServiceManagerRoot.h"

#include "ProgramRun.h"

ServiceManagerRoot::~ServiceManagerRoot()
{
    shutDownManager();
}

bool ServiceManagerRoot::shutDownManager()
{
    constexpr int boundMs = 20000;
    ProgramRun tool(QStringLiteral("talvon-sc"), {QStringLiteral("shutdown")}, path());
    return tool.waitForEnd(boundMs) && tool.exitedNormally() && tool.exitCode() == 0;
}
