/*
 * Emulates Win32 threads on std::thread. CreateThread wraps the routine in a ThreadObject, starts
 * a detached thread in runThread, and waits on the object's gate until that thread has stored its
 * id; only then is the object put in the kernel table. The new thread then waits on the same gate
 * until its suspend count is 0, which ResumeThread brings about. Every field is read and written
 * under kernel::lock(), and the handle is signalled once the routine has returned.
 */
#include "ThreadApi.h"

#include "KernelObjectTable.h"
#include "ProcessApi.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

class ThreadObject : public KernelObject
{
public:
    ThreadObject(LPTHREAD_START_ROUTINE r, void* p, DWORD suspended) : routine(r), parameter(p), suspendCount(suspended)
    {
    }

    // True from the moment runThread sets finished after the routine returns.
    bool isSignalled(DWORD) const override { return finished; }
    bool acquire(DWORD) override { return false; }

    // Best effort: lowering always works, raising may be refused.
    void applyPriority() const
    {
        // Before start the id is 0, which setpriority reads as the caller itself, so the priority
        // is only recorded then and runThread applies it once the id is known.
        if (started && !finished)
            setpriority(PRIO_PROCESS, static_cast<id_t>(id), niceValueFor(priority));
    }

    // Lower nice values are favoured more: THREAD_PRIORITY_HIGHEST (2) gives -10 and
    // THREAD_PRIORITY_IDLE (-15) gives 19. Anything else, including THREAD_PRIORITY_NORMAL, gives
    // 0.
    static int niceValueFor(int priority)
    {
        switch (priority) {
        case THREAD_PRIORITY_IDLE: return 19;
        case THREAD_PRIORITY_LOWEST: return 10;
        case THREAD_PRIORITY_BELOW_NORMAL: return 5;
        case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
        case THREAD_PRIORITY_HIGHEST: return -10;
        case THREAD_PRIORITY_TIME_CRITICAL: return -20;
        default: return 0;
        }
    }

    const LPTHREAD_START_ROUTINE routine;
    void* const parameter;
    // Tells the creator that the thread has started, and the thread that it may run.
    std::condition_variable gate;
    // 1 when created with CREATE_SUSPENDED, else 0; the thread runs its routine only once this is
    // 0.
    DWORD suspendCount;
    int priority = THREAD_PRIORITY_NORMAL;
    DWORD id = 0;
    bool started = false;
    bool finished = false;
};

void runThread(const std::shared_ptr<ThreadObject>& thread)
{
    {
        // One locked section, so CreateThread never sees started without the id. The wait's
        // predicate means a ResumeThread that ran before this wait is not lost.
        std::unique_lock<std::mutex> guard(kernel::lock());
        thread->id = GetCurrentThreadId();
        thread->started = true;
        thread->applyPriority();
        // The gate serves both sides, so every waiter is woken and rechecks its own predicate.
        thread->gate.notify_all();
        thread->gate.wait(guard, [&] { return thread->suspendCount == 0; });
    }
    // Runs without the lock, so other calls on this handle are not blocked; the routine's return
    // value is dropped.
    thread->routine(thread->parameter);
    std::lock_guard<std::mutex> guard(kernel::lock());
    thread->finished = true;
    thread->wakeWaiters();
}

} // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE routine, void* parameter, DWORD flags,
    DWORD* threadId)
{
    if (routine == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        const auto thread = std::make_shared<ThreadObject>(routine, parameter, (flags & CREATE_SUSPENDED) ? 1 : 0);
        // The thread holds its own copy of the shared pointer, so the object outlives the handle
        // for as long as the thread runs.
        std::thread(runThread, thread).detach();
        std::unique_lock<std::mutex> guard(kernel::lock());
        // Blocks until the thread has stored its id, so threadId gets the real value and not 0.
        thread->gate.wait(guard, [&] { return thread->started; });
        if (threadId)
            *threadId = thread->id;
        return kernel::insert(thread);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return nullptr;
}

DWORD ResumeThread(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    const auto thread = kernel::findAs<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return static_cast<DWORD>(-1);
    }
    const DWORD previous = thread->suspendCount;
    // A count already at 0 stays there. A thread created suspended has a count of 1: the first
    // call returns 1 and lets it run, and the next returns 0.
    if (previous > 0 && --thread->suspendCount == 0)
        thread->gate.notify_all();
    return previous;
}

BOOL SetThreadPriority(HANDLE handle, int priority)
{
    // The value is checked before the handle, so an invalid value fails even on a bad handle.
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(kernel::lock());
    const auto thread = kernel::findAs<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Stored even when the thread has not started or has finished; then only GetThreadPriority
    // sees it.
    thread->priority = priority;
    thread->applyPriority();
    return TRUE;
}

int GetThreadPriority(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(kernel::lock());
    const auto thread = kernel::findAs<ThreadObject>(handle);
    if (!thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return thread->priority;
}

DWORD GetCurrentThreadId()
{
    // Computed once for each thread, so later calls make no system call.
    thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
    return id;
}
