#pragma once

#include "QtServiceBase.h"

// A service whose application object is of type Application (QCoreApplication here). The
// framework deletes the application object after its event loop has ended.
template <typename Application>
class QtService : public QtServiceBase
{
public:
    QtService(int argc, char** argv, const QString& name)
        : QtServiceBase(argc, argv, name)
    {
    }

protected:
    QCoreApplication* makeApplication(int& argc, char** argv) override
    {
        app = new Application(argc, argv);
        return app;
    }

    int runApplication() override
    {
        return Application::exec();
    }

    Application* application() const { return app; }

private:
    Application* app = nullptr;
};
