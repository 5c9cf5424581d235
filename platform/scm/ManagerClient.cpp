#include "ManagerClient.h"

#include "ChildDescriptors.h"
#include "OwnedFolder.h"
#include "ScmPlaces.h"
#include "ServiceManagerTypes.h"
#include "TalvonRoot.h"

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ProcessApi.h"

namespace talvon::scm {

namespace {

constexpr mode_t managerLogMode = 0600;

// A started manager listens within milliseconds; this bounds a broken one.
constexpr auto managerStartWait = std::chrono::seconds(10);
// The manager may wait 30 s for a service's answer before it replies itself.
constexpr int replyWaitMs = 45000;

std::string managerProgramPath()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void*>(&connectToManager), &info) == 0 || !info.dli_fname)
        return std::string();
    const std::string module = info.dli_fname;
    const std::size_t slash = module.find_last_of('/');
    return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/" + managerProgramName;
}

// The caller's environment with TALVON_ROOT absolute: the manager works from "/", where a
// relative root would name another folder.
std::vector<std::string> managerEnvironment()
{
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, "TALVON_ROOT=", 12) != 0)
            entries.emplace_back(*entry);
    std::string root;
    absoluteRootFolder(root); // left relative when the working folder cannot be named
    entries.push_back("TALVON_ROOT=" + root);
    return entries;
}

// Starts the manager detached from the caller (its own session; not the caller's child).
bool spawnManager(const std::string& folder)
{
    const std::string program = managerProgramPath();
    // Made before the fork: the child of a threaded caller may only make system calls.
    std::vector<std::string> environment = managerEnvironment();
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::string error;
    const OwnedFolder logs = OwnedFolder::open(folder, false, managerFolderMode, error);
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = logs.isOpen() ? logs.openForWriting(managerLogName, O_APPEND, true, managerLogMode, error) : -1;
    pid_t child = -1;
    if (input >= 0 && output >= 0 && access(program.c_str(), X_OK) == 0)
        child = fork();
    if (child == 0) {
        setsid();
        if (fork() != 0)
            _exit(0);
        // The manager outlives its caller's folder; it holds none open.
        // Nor any descriptor of its caller but the three standard ones.
        const int kept[] = {input, output, output};
        if (chdir("/") != 0 || !keepOnlyDescriptors(kept, 3))
            _exit(127);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    if (input >= 0)
        close(input);
    if (output >= 0)
        close(output);
    if (child < 0)
        return false;
    int status = 0;
    waitpid(child, &status, 0);
    return true;
}

int startManagerAndConnect(const std::string& folder)
{
    // Callers racing here start one manager: the second finds the first one's socket.
    const int starter = open(starterLockPath(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (starter < 0 || flock(starter, LOCK_EX) != 0) {
        if (starter >= 0)
            close(starter);
        return -1;
    }
    int fd = connectToSocket(socketPath(folder));
    if (fd < 0 && spawnManager(folder)) {
        const auto deadline = std::chrono::steady_clock::now() + managerStartWait;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fd = connectToSocket(socketPath(folder));
        }
    }
    close(starter);
    return fd;
}

} // namespace

int connectToManager(bool startWhenMissing, unsigned& error)
{
    const std::string folder = managerFolder();
    if (folder.empty()) {
        error = ERROR_ACCESS_DENIED;
        return -1;
    }
    int fd = connectToSocket(socketPath(folder));
    if (fd < 0 && startWhenMissing)
        fd = startManagerAndConnect(folder);
    if (fd < 0)
        error = startWhenMissing ? RPC_S_SERVER_UNAVAILABLE : ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    return fd;
}

bool askManager(const Fields& request, Fields& reply, unsigned& error)
{
    const int fd = connectToManager(true, error);
    if (fd < 0)
        return false;
    LineChannel channel(fd);
    if (!channel.writeFields(request) || !channel.readFields(reply, replyWaitMs) || reply.empty()) {
        error = RPC_S_SERVER_UNAVAILABLE;
        return false;
    }
    if (reply[0] == "OK")
        return true;
    error = reply.size() > 1 ? static_cast<unsigned>(std::strtoul(reply[1].c_str(), nullptr, 10)) : ERROR_INVALID_DATA;
    return false;
}

} // namespace talvon::scm
