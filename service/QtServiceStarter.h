#pragma once

#include <QObject>

class ServiceCore;

// Calls the service's start as the first thing its event loop does.
class QtServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceStarter(ServiceCore* core);

public slots:
    void slotStart();

private:
    ServiceCore* core;
};
