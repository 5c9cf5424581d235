/*
 * Replaces write, fdatasync, fsync and renameat for the whole test program by defining them with C
 * linkage, and forwards each call to the C library's own version found through dlsym. Each
 * replacement turns its descriptor into a path through /proc/self/fd and hands it to see. Under
 * one mutex, see records the call, blocks writes to a chosen suffix, and picks a failure code. The
 * diskcalls functions change that shared State from the test's thread while calls arrive from any
 * thread. The condition variable wakes both the held writers and waitForHeldWrite.
 */
#include "DiskCalls.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool recording = false;
    std::vector<diskcalls::Call> calls;
    std::string heldSuffix;
    bool holding = false;
    // held counts every write to the held suffix, even while holding is off; waiting counts only
    // the writes blocked right now.
    int held = 0;
    int waiting = 0;
    std::string failingOperation;
    std::string failingPart;
    int failingCode = 0;
    // The number of matching calls still let through before failures begin; after that it keeps
    // falling below zero.
    int passing = 0;
};

// Never destroyed: the C library's calls reach it until the process ends.
State& state()
{
    static State* instance = new State;
    return *instance;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // An empty suffix matches nothing, so after reset no write is held or counted.
    return !suffix.empty() && text.size() >= suffix.size()
        && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string pathOf(int fd)
{
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink does not add a terminator, so its length builds the string; a failed lookup gives
    // an empty path.
    const ssize_t length = readlink(link, path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

// Records the call, waits while it is held and gives the error it must fail with, or 0.
int see(const char* operation, const std::string& path)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.recording)
        s.calls.push_back({operation, path});
    // A write that matches is counted whether or not holding is on, and when holding is off the
    // wait returns at once. The wait lets go of the lock, so release and other calls can proceed.
    if (std::string(operation) == "write" && endsWith(path, s.heldSuffix)) {
        ++s.held;
        ++s.waiting;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.holding; });
        --s.waiting;
    }
    // An empty failingOperation never equals a real operation name, which is how reset turns
    // failures off.
    const bool matching = s.failingOperation == operation && !s.failingPart.empty()
        && path.find(s.failingPart) != std::string::npos;
    if (!matching)
        return 0;
    // For example, with passFirst 2, passing values of 2 and 1 let the first two matching calls
    // through, and the third sees 0 and fails with failingCode. A code of 0 lets every call
    // through.
    return s.passing-- > 0 ? 0 : s.failingCode;
}

// Only calls that may touch a test's files are looked at: a file descriptor's path costs a
// system call, and the test framework writes to its terminal.
bool watched(int fd)
{
    struct stat status {};
    return fd > 2 && fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
}

template <typename Function>
Function next(const char* name)
{
    // RTLD_NEXT finds the next definition after this program's own, which is the C library's.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// A flush of fd: seen, and failed or passed on to the C library's own.
int steered(const char* operation, int fd, int (*real)(int))
{
    if (const int code = see(operation, pathOf(fd))) {
        errno = code;
        return -1;
    }
    return real(fd);
}

} // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    // Looked up once, on the first call, by a function-local static.
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (watched(fd)) {
        if (const int code = see("write", pathOf(fd))) {
            errno = code;
            return -1;
        }
    }
    return real(fd, data, size);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    // Flushes skip the watched filter, so every fsync and fdatasync is looked up and seen.
    return steered("fdatasync", fd, real);
}

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    return steered("fsync", fd, real);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to)
{
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    // The rename is done first and only a successful one is seen. The code see returns is dropped,
    // so renames are recorded but never failed, and never held because they are not "write".
    const int result = real(fromFolder, from, toFolder, to);
    if (result == 0)
        see("rename", pathOf(toFolder) + "/" + to);
    return result;
}

namespace diskcalls {

void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording = false;
    s.calls.clear();
    s.heldSuffix.clear();
    s.holding = false;
    s.held = 0;
    s.failingOperation.clear();
    // Wakes any held writes, since holding is now off. The failing path, code and pass count are
    // kept, but they match nothing until failCalls sets an operation.
    s.changed.notify_all();
}

void startRecording()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording = true;
    s.calls.clear();
}

std::vector<Call> recorded()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void holdWrites(const std::string& suffix)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.heldSuffix = suffix;
    s.holding = true;
    // Starts the count from zero again; nothing is woken, because holding only begins here.
    s.held = 0;
}

void release()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.holding = false;
    s.changed.notify_all();
}

int heldWrites()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.held;
}

bool waitForHeldWrite()
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.waiting > 0; });
}

void failCalls(const std::string& operation, const std::string& pathPart, int code, int passFirst)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failingOperation = operation;
    s.failingPart = pathPart;
    s.failingCode = code;
    s.passing = passFirst;
}

} // namespace diskcalls
