/*
 * Records at construction whether the variable was set and its value, so the destructor can tell
 * an empty value from an unset variable and either put the value back or remove the variable.
 */
#include "ScopedEnvironmentVariable.h"

#include <QtGlobal>

ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* variableName)
    : name(variableName)
    , previous(qgetenv(variableName))
    , hadPrevious(qEnvironmentVariableIsSet(variableName))
{
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (hadPrevious)
        qputenv(name, previous);
    else
        qunsetenv(name);
}

void ScopedEnvironmentVariable::set(const QByteArray& value)
{
    qputenv(name, value);
}

void ScopedEnvironmentVariable::unset()
{
    qunsetenv(name);
}
