/*
 * A single dispatcher for the whole process connects a service process back to the manager over
 * the inherited descriptor 3, runs the service's main function on its own thread, then loops
 * passing control requests to the registered handler and sending status reports back. The calls
 * are expected in order: run connects and starts the main function, which calls registerHandler
 * with the name the manager sent, then setStatus. Each CONTROL message carries a sequence number
 * that the next STATUS line echoes, so a reply can be matched to its request. mutex guards the
 * channel, handler, status, answering and stopped fields, which the dispatcher thread and the
 * service's threads share.
 */
#include "ServiceDispatcher.h"

#include "WideText.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "ProcessApi.h"

namespace talvon::scm {

namespace {

constexpr int dispatchReplyWaitMs = 10000;

} // namespace

ServiceDispatcher& ServiceDispatcher::instance()
{
    static ServiceDispatcher dispatcher;
    return dispatcher;
}

bool ServiceDispatcher::connect(unsigned& error, Fields& reply)
{
    // Only a process the manager started holds the channel; it is taken once, and not handed on
    // to the programs this one may start.
    const char* named = std::getenv(dispatcherChannelVariable);
    struct stat info {};
    // For process 4242 the expected value is "3:4242"; a program started later inherits the
    // variable but has another process ID, so its check fails.
    const std::string expected = std::to_string(dispatcherChannelDescriptor) + ":" + std::to_string(getpid());
    if (!named || named != expected
        || fstat(dispatcherChannelDescriptor, &info) != 0 || !S_ISSOCK(info.st_mode)
        || fcntl(dispatcherChannelDescriptor, F_SETFD, FD_CLOEXEC) != 0) {
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    channel = std::make_unique<LineChannel>(dispatcherChannelDescriptor);
    // The reply is "OK", the service name and then the arguments; the manager gets at most 10
    // seconds to answer.
    if (!channel->writeFields({"DISPATCH"}) || !channel->readFields(reply, dispatchReplyWaitMs)
        || reply.size() < 2 || reply[0] != "OK") {
        channel.reset();
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    return true;
}

bool ServiceDispatcher::run(const SERVICE_TABLE_ENTRYW* table, unsigned& error)
{
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) {
        error = ERROR_INVALID_PARAMETER;
        return false;
    }
    LPSERVICE_MAIN_FUNCTIONW serviceMain = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (channel) {
            error = ERROR_SERVICE_ALREADY_RUNNING;
            return false;
        }
        Fields reply;
        if (!connect(error, reply))
            return false;
        // The arguments are taken from index 1, so the first argument the main function sees is
        // the service name.
        serviceName = reply[1];
        // An own-process service has one entry; its name is the one the manager started.
        serviceMain = table[0].lpServiceProc;
        for (std::size_t i = 1; i < reply.size(); ++i)
            argumentTexts.push_back(widenUtf8(reply[i]));
        for (std::wstring& text : argumentTexts)
            argumentPointers.push_back(text.data());
        argumentPointers.push_back(nullptr);
    }
    // The argument texts and pointers belong to the single dispatcher and outlive the detached
    // thread's use of them.
    std::thread(serviceMain, static_cast<DWORD>(argumentTexts.size()), argumentPointers.data()).detach();

    Fields message;
    bool managerGone = true;
    // Blocks with no timeout until a line arrives or the stream ends.
    while (channel->readFields(message)) {
        // Any message other than a three-field CONTROL is ignored.
        if (message.size() == 3 && message[0] == "CONTROL")
            takeControl(std::strtoull(message[1].c_str(), nullptr, 10),
                static_cast<DWORD>(std::strtoul(message[2].c_str(), nullptr, 10)));
        std::lock_guard<std::mutex> guard(mutex);
        // Once the service has reported that it stopped, setStatus has shut the read side, and the
        // loop ends here without treating it as a lost manager.
        if (stopped) {
            managerGone = false;
            break;
        }
    }
    LPHANDLER_FUNCTION stopHandler = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The manager counts as gone only when reading failed before the service reported that it
        // had stopped.
        managerGone = managerGone && !stopped;
        stopHandler = handler;
    }
    // Without its manager the service cannot be controlled any more: it stops as if told to.
    if (managerGone && stopHandler)
        stopHandler(SERVICE_CONTROL_STOP);
    return true;
}

void ServiceDispatcher::takeControl(std::uint64_t sequence, DWORD control)
{
    LPHANDLER_FUNCTION current = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // If the handler calls setStatus during the call, that report carries this sequence and
        // resets answering to 0, so no second reply is sent below.
        answering = sequence;
        current = handler;
    }
    // Called outside the lock for the same reason as the stop handler in run.
    if (current)
        current(control);
    std::lock_guard<std::mutex> guard(mutex);
    // A handler that reported nothing is answered with the status as it stands.
    if (answering == sequence)
        sendStatus(sequence);
}

void ServiceDispatcher::sendStatus(std::uint64_t answeredControl)
{
    // Later reports that answer no control carry 0: after control 7 is answered with "STATUS 7
    // ...", a report the service makes on its own is sent as "STATUS 0 ...".
    answering = 0;
    // Whether the write succeeds is not checked.
    channel->writeFields({"STATUS", std::to_string(answeredControl), std::to_string(status.dwServiceType),
        std::to_string(status.dwCurrentState), std::to_string(status.dwControlsAccepted),
        std::to_string(status.dwWin32ExitCode), std::to_string(status.dwServiceSpecificExitCode),
        std::to_string(status.dwCheckPoint), std::to_string(status.dwWaitHint)});
}

SERVICE_STATUS_HANDLE ServiceDispatcher::registerHandler(
    const std::string& name, LPHANDLER_FUNCTION newHandler, unsigned& error)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!channel) {
        error = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return nullptr;
    }
    if (name != serviceName) {
        error = ERROR_SERVICE_DOES_NOT_EXIST;
        return nullptr;
    }
    if (!newHandler) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    handler = newHandler;
    // The handle is the dispatcher itself, which setStatus checks.
    return this;
}

bool ServiceDispatcher::setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& newStatus, unsigned& error)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (handle != this || !channel) {
        error = ERROR_INVALID_HANDLE;
        return false;
    }
    status = newStatus;
    sendStatus(answering);
    // Only the first STOPPED report shuts the reading side, which wakes the loop in run.
    if (status.dwCurrentState == SERVICE_STOPPED && !stopped) {
        stopped = true;
        channel->stopReading();
    }
    return true;
}

} // namespace talvon::scm
