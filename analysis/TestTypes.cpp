/*
 * Maps test type names to codes, and maps both type and state codes to the names written in
 * messages.
 */
#include "TestTypes.h"

TestType testTypeFromName(const QString& name)
{
    // Upper-casing first makes the match case-insensitive, so every name that typeName writes
    // parses back to its code.
    const QString upper = name.toUpper();
    if (upper == QLatin1String("RAW"))
        return RawTest;
    if (upper == QLatin1String("COUNTERMOVEMENT"))
        return CountermovementTest;
    if (upper == QLatin1String("SINGLELEGLANDING"))
        return SingleLegLandingTest;
    if (upper == QLatin1String("SWAY"))
        return SwayTest;
    // Unknown names fall through to InvalidTestType rather than to a default type.
    return InvalidTestType;
}

QString typeName(int code)
{
    switch (code) {
    case RawTest:
        return QStringLiteral("RAW");
    case SwayTest:
        return QStringLiteral("Sway");
    case CountermovementTest:
        return QStringLiteral("Countermovement");
    case SingleLegLandingTest:
        return QStringLiteral("SingleLegLanding");
    // Unknown codes, InvalidTestType among them, come back as their decimal number, so -1 becomes
    // "-1".
    default:
        return QString::number(code);
    }
}

QString stateName(int code)
{
    switch (code) {
    case TestAborted:
        return QStringLiteral("aborted");
    case TestNotRunning:
        return QStringLiteral("notrunning");
    case TestWaitingForStill:
        return QStringLiteral("waitingforstill");
    case TestProtocolStart:
        return QStringLiteral("protocolstart");
    case TestProtocolInProgress:
        return QStringLiteral("protocolinprogress");
    case TestProtocolComplete:
        return QStringLiteral("protocolcomplete");
    case TestComputingStart:
        return QStringLiteral("computingstart");
    case TestComputing:
        return QStringLiteral("computing");
    case TestComputed:
        return QStringLiteral("computed");
    // Unlisted codes print as decimal, so a new state still shows in messages.
    default:
        return QString::number(code);
    }
}
