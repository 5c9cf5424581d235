#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>

class ScmLink;

// A control event: type 1000 plus the control code, numbered as the link posted it.
class ControlEvent : public QEvent
{
public:
    ControlEvent(unsigned control, std::uint64_t number);
    std::uint64_t number() const { return controlNumber; }

private:
    std::uint64_t controlNumber;
};

// Receives the control events on the main thread and hands them to the link.
class QtServiceControllerHandler : public QObject
{
public:
    explicit QtServiceControllerHandler(ScmLink* link);

protected:
    void customEvent(QEvent* event) override;

private:
    ScmLink* link;
};
