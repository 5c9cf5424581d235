#pragma once
// Keeps a user's log-off from ending the service: the session-end message with the log-off flag
// never reaches the application. Nothing on this platform delivers that message; the filter is
// installed all the same and answers as it would where it arrives.

#include <QAbstractNativeEventFilter>
#include <cstdint>

// The parts of a native window message the filter reads.
struct NativeMessage {
    void* window;
    unsigned message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

constexpr unsigned WM_ENDSESSION = 0x16;
constexpr std::uintptr_t ENDSESSION_LOGOFF = 0x80000000u;

using PreviousEventFilter = bool (*)(void* message, long* result);

// The filter installed before this one, called first for every message; null when none.
void setPreviousEventFilter(PreviousEventFilter filter);
bool endSessionFilter(void* message, long* result);

// The filter as the application's native event filter.
class EndSessionEventFilter : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
};
