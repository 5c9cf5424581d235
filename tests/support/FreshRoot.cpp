/*
 * Makes a unique empty folder under the temporary path and sets TALVON_ROOT to it.
 */
#include "FreshRoot.h"

FreshRoot::FreshRoot()
    : folder(QDir::tempPath() + QStringLiteral("/talvon-test-XXXXXX"))
{
    root.set(folder.path().toLocal8Bit());
}
