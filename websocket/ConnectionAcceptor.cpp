#include "ConnectionAcceptor.h"

#include <QPointer>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace QtWebsocket {

namespace {

// Connections taken (or closed when shedding) in one go, so that a flood cannot hold the event
// loop; the notifier fires again for the rest.
constexpr int MaxPerRound = 1024;

int acceptOne(qintptr listening)
{
    return ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
}

bool outOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection that went before it was taken, or an interrupted call: the next may succeed.
bool worthRetrying(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO;
}

} // namespace

ConnectionAcceptor::ConnectionAcceptor(qintptr listeningDescriptor, std::shared_ptr<WsClock> value, QObject* parent)
    : QObject(parent)
    , listening(listeningDescriptor)
    , clock(std::move(value))
    , notifier(listeningDescriptor, QSocketNotifier::Read)
{
    openReserve();
    connect(&notifier, &QSocketNotifier::activated, this, &ConnectionAcceptor::acceptWaiting);
}

ConnectionAcceptor::~ConnectionAcceptor()
{
    if (reserve >= 0)
        ::close(reserve);
}

void ConnectionAcceptor::openReserve()
{
    if (reserve < 0)
        reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void ConnectionAcceptor::acceptWaiting()
{
    const QPointer<ConnectionAcceptor> guard(this);
    for (int taken = 0; taken < MaxPerRound; ++taken) {
        const int descriptor = acceptOne(listening);
        if (descriptor >= 0) {
            atLimit = false;
            emit accepted(descriptor);
            if (!guard)
                return;
            continue;
        }
        const int error = errno;
        if (worthRetrying(error))
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        if (outOfDescriptors(error)) {
            if (!atLimit) {
                atLimit = true;
                emit limitReached();
                if (!guard)
                    return;
            }
            shedWaiting();
        }
        // Any other failure is paused over too: retrying at once would spin on it.
        pause();
        return;
    }
}

void ConnectionAcceptor::shedWaiting()
{
    if (reserve < 0)
        return;
    ::close(reserve);
    reserve = -1;
    for (int shed = 0; shed < MaxPerRound; ++shed) {
        const int descriptor = acceptOne(listening);
        if (descriptor >= 0) {
            ::close(descriptor);
        } else if (!worthRetrying(errno)) {
            break;
        }
    }
    // Another thread may have taken the slot meanwhile; the reserve is tried again after the pause.
    openReserve();
}

void ConnectionAcceptor::pause()
{
    notifier.setEnabled(false);
    clock->singleShot(PauseMs, this, [this] {
        openReserve();
        notifier.setEnabled(true);
    });
}

} // namespace QtWebsocket
