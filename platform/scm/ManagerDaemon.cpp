// talvon-scm: the service control manager of one $TALVON_ROOT. Started on demand by the first
// caller of the manager interface; one per root, decided by a lock held for its whole life.

#include "ScmPlaces.h"
#include "ScmWire.h"
#include "ServiceManager.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace talvon::scm;

namespace {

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

// The wait for a service's answer, 30 s as on Windows; TALVON_SCM_ANSWER_WAIT_MS (1 ms to 5 min)
// shortens it for tests of services that do not answer.
int answerWaitMs()
{
    const char* setting = std::getenv("TALVON_SCM_ANSWER_WAIT_MS");
    const long value = setting ? std::strtol(setting, nullptr, 10) : 0;
    return value >= 1 && value <= 300000 ? static_cast<int>(value) : ServiceManager::defaultAnswerWaitMs;
}

} // namespace

int main()
{
    const std::string folder = managerFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "talvon-scm: no private folder under the root\n");
        return 1;
    }
    const int lock = open(lockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0)
        return 0; // another manager serves this root
    const int listener = listenAt(socketPath(folder));
    if (listener < 0) {
        std::fprintf(stderr, "talvon-scm: cannot listen on %s\n", socketPath(folder).c_str());
        return 1;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock, 0) != 0 || write(lock, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size()))
        std::fprintf(stderr, "talvon-scm: cannot write the process id\n");

    static ServiceManager manager(folder, answerWaitMs());
    std::thread([] { manager.reapChildren(); }).detach();
    // Each start waits for the service to connect, which the accept loop below must serve.
    std::thread([] { manager.startAutomaticServices(); }).detach();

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
