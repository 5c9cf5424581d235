#pragma once

#include "TestFiles.h"

#include <QFileInfo>
#include <QString>
#include <memory>
#include <string>

// A folder of the tests opened as the server opens its data folder; not open when it cannot be.
inline talvon::OwnedFolder openFolder(const QString& path)
{
    std::string error;
    return talvon::OwnedFolder::open(path.toStdString(), false, 0, error);
}

inline std::shared_ptr<const talvon::OwnedFolder> openedFolder(const QString& path)
{
    talvon::OwnedFolder folder = openFolder(path);
    return folder.isOpen() ? std::make_shared<const talvon::OwnedFolder>(std::move(folder)) : nullptr;
}

// The file at a path, reached through its opened folder.
inline TestFile testFileAt(const QString& path)
{
    const QFileInfo file(path);
    return {openedFolder(file.absolutePath()), file.fileName()};
}
