/*
 * Advances a shared millisecond count under rules stored in Roles, guarded by one mutex and one
 * condition variable. Sleep steps the time itself when MayStep allows it, and otherwise waits for
 * another thread's step. A follower's infinite WaitForObjects polls its handles and marks itself
 * idle at the current time. Step waits until every follower has gone idle before it advances, then
 * wakes all waiters. Each wait is bounded by stallLimit, and a thread-local releaser gives up a
 * thread's role when that thread ends.
 */
#include "SteppedClock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

// A thread left waiting this long for others (one of them stuck) goes on by itself, so that a
// fault shows as a failed test, not a hung one.
constexpr std::chrono::seconds stallLimit(10);

} // namespace

// Held through a shared_ptr so that the thread-end releasers, which keep only a weak_ptr, do
// nothing once the clock is gone.
struct SteppedClock::Roles
{
    std::mutex mutex;
    std::condition_variable changed;
    bool awaitingDriver = false;
    bool driven = false;
    std::thread::id driver;
    // Each follower's time at which it last found nothing to do; another value while it works.
    std::map<std::thread::id, DWORD> idleAt;

    // Leave drops the driver only if it is the calling thread, and wakes Step so that it stops
    // waiting for a follower that is gone.
    void Leave(std::thread::id thread)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (driven && driver == thread)
            driven = false;
        idleAt.erase(thread);
        changed.notify_all();
    }
};

namespace {

// Gives up the calling thread's role when it ends.
struct RoleRelease
{
    std::weak_ptr<SteppedClock::Roles> roles;

    ~RoleRelease()
    {
        if (const std::shared_ptr<SteppedClock::Roles> held = roles.lock())
            held->Leave(std::this_thread::get_id());
    }
};

void releaseRoleAtThreadEnd(const std::shared_ptr<SteppedClock::Roles>& roles)
{
    // There is one releaser per thread; a second role call only points it at these roles again,
    // and its destructor runs at thread exit.
    thread_local RoleRelease release;
    release.roles = roles;
}

} // namespace

SteppedClock::SteppedClock(double speed, std::function<void(DWORD)> onStep)
    : speed(speed)
    , onStep(std::move(onStep))
    , roles(std::make_shared<Roles>())
{
    DeviceClock::Replace(this);
}

SteppedClock::~SteppedClock()
{
    DeviceClock::Replace(nullptr);
}

void SteppedClock::AwaitDriver(bool await)
{
    std::lock_guard<std::mutex> lock(roles->mutex);
    // If a driver is already in place, the flag stays false.
    roles->awaitingDriver = await && !roles->driven;
    roles->changed.notify_all();
}

void SteppedClock::DriveFromThisThread()
{
    releaseRoleAtThreadEnd(roles);
    std::lock_guard<std::mutex> lock(roles->mutex);
    roles->awaitingDriver = false;
    roles->driven = true;
    roles->driver = std::this_thread::get_id();
    roles->changed.notify_all();
}

void SteppedClock::FollowFromThisThread()
{
    releaseRoleAtThreadEnd(roles);
    std::lock_guard<std::mutex> lock(roles->mutex);
    // now − 1 can never equal now, so a new follower counts as busy until its first idle wait.
    roles->idleAt[std::this_thread::get_id()] = now - 1;
}

bool SteppedClock::MayStep()
{
    std::lock_guard<std::mutex> lock(roles->mutex);
    if (roles->driven)
        return roles->driver == std::this_thread::get_id();
    // Without a driver, every thread may step unless a driver is awaited.
    return !roles->awaitingDriver;
}

void SteppedClock::Step()
{
    {
        std::unique_lock<std::mutex> lock(roles->mutex);
        // Proceeds once each follower's idle time equals now, or when stallLimit runs out.
        roles->changed.wait_for(lock, stallLimit, [&] {
            for (const auto& follower : roles->idleAt) {
                if (follower.second != now)
                    return false;
            }
            return true;
        });
    }
    if (speed > 0.0) {
        // Step k is due k/speed real milliseconds after construction; at speed 2, a time 500 ms
        // past the start is due 250 ms later.
        const auto due = realStart + std::chrono::duration<double, std::milli>((now - start) / speed);
        std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::steady_clock::duration>(due));
    }
    ++now;
    // Passes one millisecond on outside the lock.
    if (onStep)
        onStep(1);
    std::lock_guard<std::mutex> lock(roles->mutex);
    roles->changed.notify_all();
}

void SteppedClock::WaitForStep()
{
    std::unique_lock<std::mutex> lock(roles->mutex);
    const DWORD seen = now;
    // If the time has not moved within stallLimit, the driver is dropped so that the threads that
    // were waiting can step it themselves.
    if (!roles->changed.wait_for(lock, stallLimit, [&] { return now != seen || (!roles->driven && !roles->awaitingDriver); })) {
        roles->awaitingDriver = false;
        roles->driven = false;
    }
}

void SteppedClock::Sleep(DWORD milliseconds)
{
    const DWORD until = now + milliseconds;
    // The signed difference keeps counting correctly when now wraps past the top of DWORD.
    while (static_cast<LONG>(until - now) > 0) {
        if (MayStep())
            Step();
        else
            WaitForStep();
    }
}

DWORD SteppedClock::WaitForObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds)
{
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(roles->mutex);
    // Only a follower's wait without a time-out is handled here; every other wait goes to the base
    // clock.
    if (milliseconds != INFINITE || roles->idleAt.count(self) == 0) {
        lock.unlock();
        return DeviceClock::WaitForObjects(count, handles, waitAll, milliseconds);
    }
    for (;;) {
        // A zero time-out only polls the handles.
        const DWORD woke = WaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE, 0);
        if (woke != WAIT_TIMEOUT) {
            // Signalled: the follower is busy again, so Step waits for it.
            roles->idleAt[self] = now - 1;
            return woke;
        }
        // Idle at this millisecond, which lets the driver's pending Step go ahead.
        roles->idleAt[self] = now;
        roles->changed.notify_all();
        // Objects signalled by a thread that is not stepping (a stop) are seen within a millisecond.
        roles->changed.wait_for(lock, std::chrono::milliseconds(1));
    }
}
