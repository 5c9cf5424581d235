#pragma once

#include <QString>

// Test type codes (the protocol calls the type the jump type).
enum TestType : int {
    InvalidTestType = -1,
    RawTest = 0,
    SwayTest = 1,
    CountermovementTest = 2,
    SingleLegLandingTest = 3,
};

// States of a test in the data-collection processor. Aborted and computed are only reported,
// never held.
enum TestState : int {
    TestAborted = -1,
    TestNotRunning = 0,
    TestWaitingForStill = 1,
    TestProtocolStart = 2,
    TestProtocolInProgress = 3,
    TestProtocolComplete = 4,
    TestComputingStart = 5,
    TestComputing = 6,
    TestComputed = 7,
};

// The code of a type name from a request, in any casing; InvalidTestType when it names none.
TestType testTypeFromName(const QString& name);
// The type name written in messages and files; any other code in decimal.
QString typeName(int code);
// The state name written in messages; any other code in decimal.
QString stateName(int code);
