/*
 * Drives ScmLink's control handler against a fake service manager whose one entry,
 * SetServiceStatus, logs each reported state under a mutex, and checks which states each control
 * reports and which operation of RecordingService it runs. The fixture attaches the link's handler
 * and runs each control on a thread of its own while the test's thread turns the event loop, so
 * operations reach the service as events there. A swapped-in wait makes limited waits time out at
 * once. Further tests cover the accepted-control mask for service options and the end-session
 * filter's chaining to a previous filter.
 */
#include "EndSessionFilter.h"
#include "QtService.h"
#include "ScmLink.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Records every operation the link runs and the thread it ran on.
class RecordingService : public QtService<QCoreApplication>
{
public:
    RecordingService()
        : QtService<QCoreApplication>(1, const_cast<char**>(arguments), QStringLiteral("RecordingService"))
    {
    }

    // Appended in call order; tests clear it between controls so each case sees only its own
    // operations.
    std::vector<std::string> calls;
    // Stays true only while every operation ran on the thread that owns the application, which is
    // the test's thread.
    bool allOnMainThread = true;

protected:
    void start() override { note("start"); }
    void stop() override { note("stop"); }
    void pause() override { note("pause"); }
    void resume() override { note("resume"); }
    void handleCommand(int code) override { note("command " + std::to_string(code)); }

private:
    void note(const std::string& call)
    {
        calls.push_back(call);
        allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }

    // Static storage, so the argv handed to the base class outlives the constructor call; the null
    // entry ends the list as argv does.
    static constexpr const char* arguments[] = {"service", nullptr};
};

// The manager's side as the link sees it: the states it reports, in order.
struct FakeManager {
    static std::mutex mutex;
    // Every dwCurrentState passed to SetServiceStatus; the manager thread and the test thread both
    // touch it, hence the mutex.
    static std::vector<DWORD> states;
    // How many operations the service had run when each state was reported.
    static std::vector<std::size_t> callsWhenReported;
    // Set by the fixture so each report can capture how many operations had run; while null,
    // reports record 0.
    static const RecordingService* service;
    // Mask from the latest report, read directly by the options test.
    static DWORD lastAccepted;

    static BOOL setServiceStatus(SERVICE_STATUS_HANDLE, SERVICE_STATUS* status)
    {
        std::lock_guard<std::mutex> guard(mutex);
        states.push_back(status->dwCurrentState);
        lastAccepted = status->dwControlsAccepted;
        callsWhenReported.push_back(service ? service->calls.size() : 0);
        return TRUE;
    }

    // Empties both vectors together, so callsWhenReported stays index-aligned with the states
    // gathered after it.
    static std::vector<DWORD> takeStates()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<DWORD> taken;
        taken.swap(states);
        callsWhenReported.clear();
        return taken;
    }
};
std::mutex FakeManager::mutex;
std::vector<DWORD> FakeManager::states;
std::vector<std::size_t> FakeManager::callsWhenReported;
const RecordingService* FakeManager::service = nullptr;
DWORD FakeManager::lastAccepted = 0;

// Value-initialised, so every other entry of ServiceApi is zero; only status reports reach the
// fake.
ServiceApi fakeApi()
{
    ServiceApi api {};
    api.SetServiceStatus = FakeManager::setServiceStatus;
    return api;
}

// A link under the fake manager with an application on this (the main) thread.
class ControlHandler : public ::testing::Test
{
protected:
    // Points the fake at this service and drops states left by an earlier test before the handler
    // is attached.
    ControlHandler()
    {
        FakeManager::service = &service;
        FakeManager::takeStates();
        link.attachHandler();
    }
    ~ControlHandler() override
    {
        link.detachHandler();
        FakeManager::service = nullptr;
    }

    // Runs the manager's call on a thread of its own while this thread handles the events, as the
    // service's event loop does; bounded.
    void control(DWORD code)
    {
        // Set by the manager thread once controlHandler returns, which ends the event pumping
        // below.
        std::atomic<bool> returned {false};
        std::thread manager([&] {
            ScmLink::controlHandler(code);
            returned = true;
        });
        // At most 20000 rounds of up to 1 ms of events plus 100 µs of sleep; join still waits for
        // the handler to return.
        for (int round = 0; round < 20000 && !returned; ++round) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::usleep(100);
        }
        manager.join();
    }

    // Lets time run out at once for every wait that has a limit.
    void expireLimitedWaits()
    {
        // A finite deadline yields false without waiting, as if time ran out; a forever wait still
        // blocks on the condition.
        link.setControlWait([](QWaitCondition& condition, QMutex& mutex, QDeadlineTimer deadline) {
            return deadline.isForever() && condition.wait(&mutex, deadline);
        });
    }

    // Members initialise in declaration order: the application exists before the service, whose
    // note() reads QCoreApplication::instance(), and api before link, which is given its address.
    int argc = 1;
    char* argv[2] = {const_cast<char*>("test"), nullptr};
    QCoreApplication application {argc, argv};
    RecordingService service;
    ServiceApi api = fakeApi();
    ScmLink link {&api, QtServiceBase::OptionPauseResume};
};

} // namespace

TEST_F(ControlHandler, EachControlReportsItsStatesAndRunsItsOperationOnTheMainThread)
{
    // Codes of 128 and above reach handleCommand less 128 (130 gives 2, 255 gives 127) while 127
    // runs nothing; shutdown runs stop yet still reports running.
    const struct {
        DWORD control;
        std::vector<DWORD> states;
        std::vector<std::string> calls;
    } cases[] = {
        {SERVICE_CONTROL_PAUSE, {SERVICE_PAUSE_PENDING, SERVICE_PAUSED, SERVICE_PAUSED}, {"pause"}},
        {SERVICE_CONTROL_CONTINUE, {SERVICE_CONTINUE_PENDING, SERVICE_RUNNING, SERVICE_RUNNING}, {"resume"}},
        {SERVICE_CONTROL_INTERROGATE, {SERVICE_RUNNING}, {}},
        {130, {SERVICE_RUNNING}, {"command 2"}},
        {255, {SERVICE_RUNNING}, {"command 127"}},
        {127, {SERVICE_RUNNING}, {}},
        {SERVICE_CONTROL_SHUTDOWN, {SERVICE_RUNNING}, {"stop"}},
        {SERVICE_CONTROL_STOP, {SERVICE_STOP_PENDING, SERVICE_STOPPED}, {"stop"}},
    };
    // Start runs first so the cases begin from a running service; stop is the last case.
    control(ControlStartService);
    EXPECT_EQ(FakeManager::takeStates(), std::vector<DWORD>({SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING}));
    EXPECT_EQ(service.calls, std::vector<std::string>({"start"}));
    for (const auto& c : cases) {
        service.calls.clear();
        control(c.control);
        EXPECT_EQ(FakeManager::takeStates(), c.states) << c.control;
        EXPECT_EQ(service.calls, c.calls) << c.control;
    }
    EXPECT_TRUE(service.allOnMainThread);
}

TEST_F(ControlHandler, ATimedOutStartIsReportedRunningAndItsLateAnswerDoesNotEndThePause)
{
    // From here every limited wait fails at once, so controlHandler can be called on this thread
    // without pumping events.
    expireLimitedWaits();
    // The start's time runs out before the main thread has looked at its event.
    ScmLink::controlHandler(ControlStartService);
    EXPECT_EQ(FakeManager::takeStates(), std::vector<DWORD>({SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_RUNNING}));
    EXPECT_TRUE(service.calls.empty());

    // The main thread now handles the start, then the pause: paused is reported only after pause ran.
    control(SERVICE_CONTROL_PAUSE);
    EXPECT_EQ(service.calls, std::vector<std::string>({"start", "pause"}));
    // Held to the end of the body, before the fixture's destructor detaches the handler, so the
    // raw vectors are read with no report racing in.
    std::lock_guard<std::mutex> guard(FakeManager::mutex);
    ASSERT_EQ(FakeManager::states, std::vector<DWORD>({SERVICE_PAUSE_PENDING, SERVICE_PAUSED, SERVICE_PAUSED}));
    // Index 1 is SERVICE_PAUSED: a count of 2 means both the delayed start and the pause had run
    // before it was reported.
    EXPECT_EQ(FakeManager::callsWhenReported[1], 2u);
}

TEST_F(ControlHandler, ATimedOutStopIsReportedStoppedAndTheStopStillRuns)
{
    control(ControlStartService);
    FakeManager::takeStates();
    service.calls.clear();
    expireLimitedWaits();
    // The expired wait lets stopped be reported at once while the stop event stays queued until
    // processEvents below.
    ScmLink::controlHandler(SERVICE_CONTROL_STOP);
    EXPECT_EQ(FakeManager::takeStates(), std::vector<DWORD>({SERVICE_STOP_PENDING, SERVICE_STOPPED}));
    QCoreApplication::processEvents();
    EXPECT_EQ(service.calls, std::vector<std::string>({"stop"}));
}

TEST_F(ControlHandler, NewOptionsChangeTheAcceptedControlsAtOnce)
{
    // OptionNoStop alone gives an empty mask, reported at once without any control arriving.
    link.applyOptions(QtServiceBase::OptionNoStop);
    EXPECT_EQ(FakeManager::lastAccepted, 0u);
    // The server program's option value, giving the same mask as the AcceptedControls table.
    link.applyOptions(0x39);
    EXPECT_EQ(FakeManager::lastAccepted, 7u);
}

TEST(ScmLinkCurrent, IsTheLivingLinkAndWithoutOneTheHandlerDoesNothing)
{
    ServiceApi api = fakeApi();
    {
        ScmLink link(&api, 0);
        EXPECT_EQ(ScmLink::current(), &link);
    }
    EXPECT_EQ(ScmLink::current(), nullptr);
    FakeManager::takeStates();
    // With no current link neither the handler nor the service entry reaches SetServiceStatus.
    ScmLink::controlHandler(SERVICE_CONTROL_STOP);
    ScmLink::serviceEntry(0, nullptr);
    EXPECT_TRUE(FakeManager::takeStates().empty());
}

TEST(AcceptedControls, FollowTheOptions)
{
    // Stop is accepted unless OptionNoStop is set; pause-continue and shutdown follow their own
    // options, and the interactivity and delayed-start options change nothing.
    const struct {
        QtServiceBase::ServiceOptions options;
        DWORD accepted;
    } cases[] = {
        {0, SERVICE_ACCEPT_STOP},
        {QtServiceBase::OptionPauseResume, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE},
        {QtServiceBase::OptionNoStop, 0},
        {QtServiceBase::OptionNoStop | QtServiceBase::OptionPauseResume, SERVICE_ACCEPT_PAUSE_CONTINUE},
        {QtServiceBase::OptionAcceptShutdown, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN},
        {QtServiceBase::OptionInteractive | QtServiceBase::OptionNotInteractive | QtServiceBase::OptionDelayedAutoStart,
            SERVICE_ACCEPT_STOP},
        // The server program's options.
        {0x39, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScmLink::acceptedControls(c.options), c.accepted) << c.options;
}

namespace {

int previousCalls = 0;
// Takes the message and writes 5 only when given a result pointer.
bool previousTakes(void*, long* result)
{
    ++previousCalls;
    if (result)
        *result = 5;
    return true;
}
bool previousDeclines(void*, long*)
{
    ++previousCalls;
    return false;
}

} // namespace

TEST(EndSessionFilter, SwallowsOnlyTheLogOffAfterAskingThePreviousFilter)
{
    // A log-off end-session is taken with result 1 whatever the previous filter answers, though
    // that filter is still asked once; another end-session is taken only when the previous filter
    // takes it, with its result; when nothing takes the message the result stays -1.
    const struct {
        unsigned message;
        std::intptr_t lParam;
        PreviousEventFilter previous;
        bool taken;
        long result;
    } cases[] = {
        {WM_ENDSESSION, static_cast<std::intptr_t>(ENDSESSION_LOGOFF), nullptr, true, 1},
        {WM_ENDSESSION, static_cast<std::intptr_t>(ENDSESSION_LOGOFF), previousDeclines, true, 1},
        {WM_ENDSESSION, static_cast<std::intptr_t>(ENDSESSION_LOGOFF), previousTakes, true, 1},
        {WM_ENDSESSION, 0, nullptr, false, -1},
        {WM_ENDSESSION, 0, previousTakes, true, 5},
        {0x10, static_cast<std::intptr_t>(ENDSESSION_LOGOFF), previousDeclines, false, -1},
    };
    for (const auto& c : cases) {
        setPreviousEventFilter(c.previous);
        previousCalls = 0;
        NativeMessage message {nullptr, c.message, 1, c.lParam};
        long result = -1;
        EXPECT_EQ(endSessionFilter(&message, &result), c.taken) << c.message << " " << c.lParam;
        EXPECT_EQ(result, c.result) << c.message << " " << c.lParam;
        EXPECT_EQ(previousCalls, c.previous ? 1 : 0);
        // A null result pointer must give the same answer; the previous filter's count is not
        // checked after this call.
        EXPECT_TRUE(endSessionFilter(&message, nullptr) == c.taken) << "without a result";
    }
    // Clears the last case's filter so it does not carry into other tests.
    setPreviousEventFilter(nullptr);
}
