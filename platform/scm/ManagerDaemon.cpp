// talvon-scm: the service control manager of one $TALVON_ROOT. Started on demand by the first
// caller of the manager interface, or by systemd (Type=notify); one per root, decided by a lock
// held for its whole life.

#include "BoundedLog.h"
#include "ScmPlaces.h"
#include "ScmWire.h"
#include "ServiceManager.h"
#include "TalvonRoot.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace talvon::scm;

namespace {

// The exit status of a manager that finds another one serving its root; the unit does not restart
// on it, as a new try would find the same.
constexpr int anotherManagerServes = 75;

// systemd's notification socket (Type=notify), taken from the environment so that nothing the
// manager starts sees it. Empty when systemd did not start the manager.
std::string takeNotifySocket()
{
    const char* named = std::getenv("NOTIFY_SOCKET");
    const std::string path = named ? named : "";
    unsetenv("NOTIFY_SOCKET");
    return path;
}

// Sends one state message to systemd; '@' stands for the abstract namespace.
void notifySystemd(const std::string& socketName, const std::string& state)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (socketName.size() < 2 || socketName.size() > sizeof address.sun_path
        || (socketName[0] != '/' && socketName[0] != '@'))
        return;
    socketName.copy(address.sun_path, socketName.size());
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    else if (socketName.size() == sizeof address.sun_path)
        return; // no room for the terminating zero of a path
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length) < 0)
        std::fprintf(stderr, "talvon-scm: cannot notify systemd at %s\n", socketName.c_str());
    close(fd);
}

int listenAt(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The socket is this user's only, whatever the folder's mode.
    const mode_t previous = umask(0177);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(previous);
    if (!bound || chmod(path.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The process ID that the serving manager wrote into the lock file, or "?".
std::string readOwner(int lock)
{
    char text[24] {};
    const ssize_t length = pread(lock, text, sizeof text - 1, 0);
    const std::string owner(text, length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::size_t end = owner.find_first_not_of("0123456789");
    return end == 0 || owner.empty() ? std::string("?") : owner.substr(0, end);
}

// The wait for a service's answer, 30 s as on Windows; TALVON_SCM_ANSWER_WAIT_MS (1 ms to 5 min)
// shortens it for tests of services that do not answer.
int answerWaitMs()
{
    const char* setting = std::getenv("TALVON_SCM_ANSWER_WAIT_MS");
    const long value = setting ? std::strtol(setting, nullptr, 10) : 0;
    return value >= 1 && value <= 300000 ? static_cast<int>(value) : ServiceManager::defaultAnswerWaitMs;
}

// A manager started on demand writes to manager.log, which it keeps bounded from here on: its
// standard output and error become a pipe that a thread copies into the file. Any other output
// (the journal, a console) stays as it is.
void boundManagerLog(const std::string& folder)
{
    struct stat output {};
    struct stat log {};
    if (fstat(STDERR_FILENO, &output) != 0 || stat((folder + "/" + managerLogName).c_str(), &log) != 0
        || output.st_dev != log.st_dev || output.st_ino != log.st_ino)
        return;
    static BoundedLog bounded(folder, managerLogName);
    std::string error;
    int ends[2] {-1, -1};
    if (!bounded.open(error) || pipe2(ends, O_CLOEXEC) != 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    if (dup2(ends[1], STDOUT_FILENO) < 0 || dup2(ends[1], STDERR_FILENO) < 0)
        return;
    close(ends[1]);
    std::thread([input = ends[0]] { bounded.copyFrom(input); }).detach();
}

} // namespace

int main()
{
    const std::string notifySocket = takeNotifySocket();
    std::string rootRefusal;
    if (!talvon::checkRootFolder(rootRefusal)) {
        std::fprintf(stderr, "talvon-scm: %s\n", rootRefusal.c_str());
        return 1;
    }
    const std::string folder = managerFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "talvon-scm: no private folder under the root\n");
        return 1;
    }
    const int lock = open(lockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        std::fprintf(stderr, "talvon-scm: cannot open %s\n", lockPath(folder).c_str());
        return 1;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Its socket stays as it is: this one never listens.
        const std::string text = "another manager serves " + folder + " (process " + readOwner(lock) + ")";
        std::fprintf(stderr, "talvon-scm: %s\n", text.c_str());
        notifySystemd(notifySocket, "STATUS=" + text + "; talvon-sc shutdown ends it\n");
        return anotherManagerServes;
    }
    const int listener = listenAt(socketPath(folder));
    if (listener < 0) {
        std::fprintf(stderr, "talvon-scm: cannot listen on %s\n", socketPath(folder).c_str());
        return 1;
    }
    boundManagerLog(folder);
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) != 0 || write(lock, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        std::fprintf(stderr, "talvon-scm: cannot write the process id\n");

    // What a service starts and leaves its group (setsid) comes to the manager when its parent
    // ends, not to init, so that it ends with its service.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        std::fprintf(stderr, "talvon-scm: cannot become the subreaper of the services\n");
    static ServiceManager manager(folder, answerWaitMs());
    std::thread([] { manager.reapChildren(); }).detach();
    // Each start waits for the service to connect, which the accept loop below must serve.
    std::thread([] { manager.startAutomaticServices(); }).detach();
    // The socket takes connections from here on; systemd may now start what comes after the unit.
    notifySystemd(notifySocket, "READY=1\nSTATUS=serving " + folder + "\n");

    for (;;) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ucred peer {};
        socklen_t size = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
            close(client);
            continue;
        }
        std::thread([client, peer] {
            {
                LineChannel channel(client);
                manager.serve(channel, peer.uid);
            }
            if (manager.shutdownRequested()) {
                // Leaves at once: the threads still serving share the manager, which must outlive them.
                unlink(socketPath(managerFolder()).c_str());
                _exit(0);
            }
        }).detach();
    }
}
