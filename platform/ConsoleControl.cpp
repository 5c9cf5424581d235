/*
 * Stands in for Win32 console control events on POSIX with a self-pipe. The signal handler only
 * writes the signal number as one byte into a pipe, and a detached control thread reads that byte
 * and runs the registered handlers outside signal context. Handlers are walked newest first until
 * one returns TRUE; if none does, the event's default action ends the process. The pipe, the
 * thread and the signal actions are set up once, on the first add.
 */
#include "ConsoleControl.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

struct SignalEvent {
    int signalNumber;
    DWORD controlType;
};

// Only these four signals are given onConsoleSignal, so only their numbers ever reach the pipe.
constexpr SignalEvent signalEvents[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

// Never destroyed: the control thread may still run while the process exits.
std::mutex& handlersMutex = *new std::mutex;
// Kept in the order added; dispatch walks a reversed copy.
std::vector<PHANDLER_ROUTINE>& handlers = *new std::vector<PHANDLER_ROUTINE>;
std::atomic<int> graceMilliseconds{5000};
// The control thread reads from [0] and the signal handler writes to [1]; both stay -1 until the
// first add.
int wakePipe[2] = {-1, -1};

extern "C" void onConsoleSignal(int signalNumber)
{
    // write may change errno, so it is restored to leave the interrupted code's errno unchanged.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe means the same events are already waiting; dropping one loses nothing.
    [[maybe_unused]] const ssize_t written = write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

DWORD controlTypeOf(int signalNumber)
{
    for (const SignalEvent& event : signalEvents) {
        if (event.signalNumber == signalNumber)
            return event.controlType;
    }
    return CTRL_C_EVENT;
}

[[noreturn]] void endProcessBySignal(int signalNumber)
{
    std::signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    // Reached only if the re-raised signal does not end the process, with the shell-style status
    // 128 + signal, e.g. SIGTERM (15) gives 143.
    _exit(128 + signalNumber);
}

void takeDefaultAction(DWORD controlType, int signalNumber)
{
    switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        endProcessBySignal(signalNumber);
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The handlers have usually asked the program to quit: let it close what is open first.
        poll(nullptr, 0, graceMilliseconds.load());
        endProcessBySignal(signalNumber);
    default:
        break;
    }
}

void dispatch(int signalNumber)
{
    const DWORD controlType = controlTypeOf(signalNumber);
    std::vector<PHANDLER_ROUTINE> snapshot;
    {
        std::lock_guard<std::mutex> lock(handlersMutex);
        // Copied newest first under the lock, so the handlers run without holding it and may add
        // or remove handlers without deadlock.
        snapshot.assign(handlers.rbegin(), handlers.rend());
    }
    for (PHANDLER_ROUTINE handler : snapshot) {
        if (handler(controlType))
            return;
    }
    takeDefaultAction(controlType, signalNumber);
}

void controlThreadLoop()
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = read(wakePipe[0], &byte, 1);
        if (got == 1)
            dispatch(byte);
        else if (got < 0 && errno != EINTR)
            return;
    }
}

bool startControlThread()
{
    if (pipe2(wakePipe, O_CLOEXEC) != 0)
        return false;
    // Non-blocking write end, so the signal handler never blocks on a full pipe.
    fcntl(wakePipe[1], F_SETFL, fcntl(wakePipe[1], F_GETFL) | O_NONBLOCK);
    // The thread lives as long as the process, like Windows' console control thread.
    std::thread(controlThreadLoop).detach();
    struct sigaction action {};
    action.sa_handler = onConsoleSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const SignalEvent& event : signalEvents)
        sigaction(event.signalNumber, &action, nullptr);
    return true;
}

} // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    if (!handler)
        return FALSE;
    std::lock_guard<std::mutex> lock(handlersMutex);
    if (!add) {
        // Searched from the back, so of duplicate registrations the most recently added one is
        // removed.
        const auto found = std::find(handlers.rbegin(), handlers.rend(), handler);
        if (found == handlers.rend())
            return FALSE;
        handlers.erase(std::next(found).base());
        return TRUE;
    }
    // Initialized once per process: if the start fails it is not retried, and every later add
    // returns FALSE.
    static const bool started = startControlThread();
    if (!started)
        return FALSE;
    handlers.push_back(handler);
    return TRUE;
}

namespace talvon {

void setConsoleCloseGracePeriod(int milliseconds)
{
    // Negative periods become 0, which means no wait.
    graceMilliseconds = std::max(0, milliseconds);
}

} // namespace talvon
