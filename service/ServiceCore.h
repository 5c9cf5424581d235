#pragma once

#include "QtServiceBase.h"
#include "QtServiceController.h"

#include <QStringList>

class ScmLink;

// The service object's private record.
class ServiceCore
{
public:
    ServiceCore(QtServiceBase* owner, const QString& name);

    // Runs the application's event loop; -1 when the application cannot be made.
    int runWithArguments(bool asService, const QStringList& args);

    // The full path of the running program file.
    QString programPath() const;
    // The working directory stays as the process found it.
    void setWorkingPath();

    bool install(const QString& account, const QString& password);
    bool startAsService();
    bool initScmLink();
    void releaseScmLink();

    QtServiceBase* owner;
    QString description;
    QtServiceBase::StartMode startMode = QtServiceBase::StartManual;
    QtServiceBase::ServiceOptions options = 0;
    QStringList arguments;
    QStringList installedArguments;
    QtServiceController controller;
    // The link to the control manager while the service runs under it.
    ScmLink* scmLink = nullptr;
};
