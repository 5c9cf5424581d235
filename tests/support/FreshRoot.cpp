#include "FreshRoot.h"

#include <cstdlib>

FreshRoot::FreshRoot()
    : folder(QDir::tempPath() + QStringLiteral("/talvon-test-XXXXXX"))
    , previous(qgetenv("TALVON_ROOT"))
    , hadPrevious(qEnvironmentVariableIsSet("TALVON_ROOT"))
{
    qputenv("TALVON_ROOT", folder.path().toLocal8Bit());
}

FreshRoot::~FreshRoot()
{
    if (hadPrevious)
        qputenv("TALVON_ROOT", previous);
    else
        qunsetenv("TALVON_ROOT");
}
