#pragma once

#include <QByteArray>

// Changes an environment variable for the life of the object and puts the old value back.
class ScopedEnvironmentVariable
{
public:
    explicit ScopedEnvironmentVariable(const char* name);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

    void set(const QByteArray& value);
    void unset();

private:
    const char* name;
    QByteArray previous;
    bool hadPrevious;
};
