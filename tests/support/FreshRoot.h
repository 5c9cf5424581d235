#pragma once

#include "ScopedEnvironmentVariable.h"

#include <QString>
#include <QTemporaryDir>

// Points TALVON_ROOT at a new empty folder for the life of the object.
class FreshRoot
{
public:
    FreshRoot();
    FreshRoot(const FreshRoot&) = delete;
    FreshRoot& operator=(const FreshRoot&) = delete;

    QString path() const { return folder.path(); }
    // A path below the root.
    QString file(const QString& relative) const { return folder.filePath(relative); }

private:
    QTemporaryDir folder;
    // After the folder, so that the variable is put back before the folder goes.
    ScopedEnvironmentVariable root {"TALVON_ROOT"};
};
