#include "ServiceManager.h"

#include "EventLog.h"
#include "FolderHandOver.h"
#include "OwnedFolder.h"
#include "ScmPlaces.h"
#include "ServiceAccount.h"
#include "ServiceChild.h"
#include "ServiceManagerTypes.h"
#include "ServiceOutput.h"
#include "TalvonRoot.h"

#include "ProcessApi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace talvon::scm {

namespace {

constexpr unsigned firstUserControl = 128;
constexpr unsigned lastUserControl = 255;

Fields failure(unsigned code)
{
    return {"ERR", std::to_string(code)};
}

unsigned number(const std::string& text, unsigned fallback = 0)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    return static_cast<unsigned>(std::stoul(text));
}

bool pending(unsigned state)
{
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
}

// The right a control needs among the accepted controls; 0 when it needs none.
unsigned acceptedFlagFor(unsigned control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
        return SERVICE_ACCEPT_PAUSE_CONTINUE;
    default:
        return 0;
    }
}

// A user ID in decimal and a line end, with room to spare.
constexpr std::size_t handOverRecordSize = 32;
constexpr mode_t handOverRecordMode = 0600;

// The folders under the root that a service writes to: its settings and data, the drive root, the
// temporary files and the crash reports.
std::vector<std::string> serviceFolders()
{
    const std::string root = rootFolder();
    return {root + "/ProgramData", root + "/c", root + "/Temp", root + "/CrashReports"};
}

// A variable the configuration may name: "NAME=value" with a name, and none the manager sets itself.
bool configurableVariable(const std::string& entry)
{
    const std::size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos)
        return false;
    const std::string name = entry.substr(0, equals);
    return name != "TALVON_ROOT" && name != dispatcherChannelVariable;
}

// The descriptors a service's process starts with, and the manager's end of its channel. The
// manager's copies of the child's close with this object, once the child has been forked.
class ChildEnds
{
public:
    ChildEnds() = default;
    ChildEnds(const ChildEnds&) = delete;
    ChildEnds& operator=(const ChildEnds&) = delete;
    ~ChildEnds()
    {
        for (int fd : {input, output, ours, theirs}) {
            if (fd >= 0)
                close(fd);
        }
    }

    // False with the error code of what could not be opened, logged with its reason.
    bool open(const std::string& folder, const std::string& name, unsigned& error)
    {
        std::string reason;
        errno = 0;
        output = openServiceOutput(folder, name, reason);
        if (output >= 0) {
            input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (input < 0)
                reason = std::string("/dev/null: ") + std::strerror(errno);
        }
        int pair[2] {-1, -1};
        if (input >= 0) {
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                ours = pair[0];
                theirs = pair[1];
                return true;
            }
            reason = std::string("the channel: ") + std::strerror(errno);
        }
        // A file refused for what it is (a link, another user's) sets no errno of its own.
        error = errno != 0 ? errorForErrno(errno) : ERROR_CANT_ACCESS_FILE;
        std::fprintf(stderr, "talvon-scm: %s not started: %s\n", escapeLogText(name).c_str(),
            escapeLogText(reason).c_str());
        return false;
    }

    int takeOurs()
    {
        const int fd = ours;
        ours = -1;
        return fd;
    }

    int input = -1;
    int output = -1;
    int theirs = -1;

private:
    int ours = -1;
};

// The account the service folders were last handed to, kept in the manager's own folder.
bool readLastAccount(const std::string& folder, uid_t& uid)
{
    std::string error;
    const OwnedFolder owned = OwnedFolder::open(folder, false, managerFolderMode, error);
    const int fd = owned.isOpen() ? owned.openForReading(handOverRecordName, error) : -1;
    char text[handOverRecordSize] {};
    const ssize_t size = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    char* end = nullptr;
    const unsigned long value = size > 0 ? std::strtoul(text, &end, 10) : 0;
    if (size <= 0 || end == text || *end != '\n' || value >= static_cast<uid_t>(-1))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

bool recordLastAccount(const std::string& folder, uid_t uid)
{
    const std::string text = std::to_string(uid) + "\n";
    std::string error;
    const OwnedFolder owned = OwnedFolder::open(folder, false, managerFolderMode, error);
    return owned.isOpen() && owned.replaceContents(handOverRecordName, text.data(), text.size(), handOverRecordMode, true, error);
}

// This process's children, from its own entries in /proc, which stay visible where the processes
// of other users are hidden (as under the unit).
std::vector<pid_t> ownChildren()
{
    std::vector<pid_t> found;
    DIR* threads = opendir("/proc/self/task");
    if (!threads)
        return found;
    while (const dirent* thread = readdir(threads)) {
        if (thread->d_name[0] == '.')
            continue;
        std::FILE* children = std::fopen(("/proc/self/task/" + std::string(thread->d_name) + "/children").c_str(), "re");
        if (!children)
            continue;
        long pid = 0;
        while (std::fscanf(children, "%ld", &pid) == 1)
            found.push_back(static_cast<pid_t>(pid));
        std::fclose(children);
    }
    closedir(threads);
    return found;
}

// The real user of a process; false when /proc does not show it.
bool userOf(pid_t pid, uid_t& user)
{
    std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (!status)
        return false;
    unsigned long value = 0;
    bool found = false;
    char line[256];
    while (!found && std::fgets(line, sizeof line, status))
        found = std::sscanf(line, "Uid: %lu", &value) == 1;
    std::fclose(status);
    user = static_cast<uid_t>(value);
    return found;
}

std::string exitText(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return "exit " + std::to_string(WEXITSTATUS(waitStatus));
    if (WIFSIGNALED(waitStatus))
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    return "ended";
}

} // namespace

ServiceManager::ServiceManager(std::string managerFolder, int answerWaitMs)
    : folder(std::move(managerFolder))
    , answerWait(answerWaitMs)
    , database(folder)
{
    database.load();
    removeMarkedServices();
}

void ServiceManager::removeMarkedServices()
{
    // A new manager controls no process of an earlier one: what that one marked for deletion goes now.
    std::vector<std::string> marked;
    for (const auto& [name, config] : database.services()) {
        if (config.markedForDelete)
            marked.push_back(name);
    }
    for (const std::string& name : marked)
        database.remove(name);
    if (!marked.empty())
        database.save();
}

bool ServiceManager::shutdownRequested()
{
    std::lock_guard<std::mutex> guard(mutex);
    return shuttingDown;
}

void ServiceManager::startAutomaticServices()
{
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<std::string> names;
    for (const auto& [name, config] : database.services()) {
        if (config.startType == SERVICE_AUTO_START)
            names.push_back(name);
    }
    for (const std::string& name : names)
        start(name, {}, lock);
}

void ServiceManager::serve(LineChannel& channel, uid_t peerUser)
{
    const bool trusted = peerUser == getuid() || peerUser == 0;
    Fields request;
    while (channel.readFields(request)) {
        if (!trusted) {
            channel.writeFields(failure(ERROR_ACCESS_DENIED));
            return;
        }
        // A dispatcher speaks only over the channel its process was started with.
        if (!request.empty() && request[0] == "DISPATCH") {
            channel.writeFields(failure(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
            return;
        }
        if (!channel.writeFields(answer(request, peerUser)))
            return;
    }
}

Fields ServiceManager::answer(const Fields& request, uid_t peerUser)
{
    if (request.empty())
        return failure(ERROR_INVALID_PARAMETER);
    const std::string& verb = request[0];
    if (verb == "HELLO")
        return {"OK"};
    if (verb == "LIST") {
        std::lock_guard<std::mutex> guard(mutex);
        return list();
    }
    if (verb == "SHUTDOWN") {
        std::lock_guard<std::mutex> guard(mutex);
        shuttingDown = true;
        return {"OK", std::to_string(getpid())};
    }
    if (request.size() < 2 || !validServiceName(request[1]))
        return failure(ERROR_INVALID_NAME);
    const std::string& name = request[1];
    std::unique_lock<std::mutex> lock(mutex);
    if (verb == "CREATE")
        return create(request, peerUser);
    if (!database.find(name))
        return failure(ERROR_SERVICE_DOES_NOT_EXIST);
    if (verb == "OPEN")
        return {"OK"};
    if (verb == "DELETE")
        return remove(name);
    if (verb == "CONFIG")
        return configure(request);
    if (verb == "STATUS")
        return statusReply(runtimes[name]);
    if (verb == "QUERY")
        return describe(name);
    if (verb == "START")
        return start(name, Fields(request.begin() + 2, request.end()), lock);
    if (verb == "CONTROL" && request.size() == 3)
        return control(name, number(request[2], ~0u), lock);
    return failure(ERROR_INVALID_PARAMETER);
}

Fields ServiceManager::create(const Fields& request, uid_t peerUser)
{
    // CREATE name display type start error-control binary-path account
    if (request.size() != 8 || request[6].empty())
        return failure(ERROR_INVALID_PARAMETER);
    const std::string& name = request[1];
    // The name must make a file name of its log.
    if (!serviceLogNameFits(name))
        return failure(ERROR_INVALID_NAME);
    if (const ServiceConfig* existing = database.find(name))
        return failure(existing->markedForDelete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    ServiceConfig config;
    config.displayName = request[2];
    config.serviceType = number(request[3]);
    config.startType = number(request[4]);
    config.errorControl = number(request[5]);
    config.binaryPath = request[6];
    config.account = request[7];
    config.installer = peerUser;
    // An account that cannot be honoured is refused now, not at every start.
    ServiceAccount account;
    unsigned error = 0;
    if (!account.resolve(config.account, error))
        return failure(error);
    database.put(name, config);
    if (!database.save()) {
        database.remove(name);
        return failure(ERROR_ACCESS_DENIED);
    }
    runtimes[name] = Runtime {};
    return {"OK"};
}

Fields ServiceManager::remove(const std::string& name)
{
    ServiceConfig* config = database.find(name);
    if (config->markedForDelete)
        return failure(ERROR_SERVICE_MARKED_FOR_DELETE);
    Runtime& runtime = runtimes[name];
    // As on Windows, a service that still runs goes once it has stopped; the mark is kept on disk
    // so that a manager that ends first does not bring the service back.
    if (runtime.pid != 0) {
        config->markedForDelete = true;
        if (!database.save()) {
            config->markedForDelete = false;
            return failure(ERROR_ACCESS_DENIED);
        }
        return {"OK"};
    }
    database.remove(name);
    runtime = Runtime {};
    database.save();
    return {"OK"};
}

Fields ServiceManager::configure(const Fields& request)
{
    if (request.size() != 4)
        return failure(ERROR_INVALID_PARAMETER);
    ServiceConfig* config = database.find(request[1]);
    if (request[2] == "environment") {
        const Fields entries = decodeLine(request[3]);
        if (!std::all_of(entries.begin(), entries.end(), configurableVariable))
            return failure(ERROR_INVALID_PARAMETER);
        config->environment = entries;
    } else if (request[2] == "description")
        config->description = request[3];
    else if (request[2] == "delayed")
        config->delayedAutoStart = request[3] == "1";
    else if (request[2] == "start" && (request[3] == "2" || request[3] == "3"))
        config->startType = number(request[3]);
    else
        return failure(ERROR_INVALID_PARAMETER);
    return database.save() ? Fields {"OK"} : failure(ERROR_ACCESS_DENIED);
}

Fields ServiceManager::start(const std::string& name, const Fields& arguments, std::unique_lock<std::mutex>& lock)
{
    const ServiceConfig* config = database.find(name);
    Runtime& runtime = runtimes[name];
    const auto refusal = [&]() -> unsigned {
        if (!config)
            return ERROR_SERVICE_DOES_NOT_EXIST;
        if (config->markedForDelete)
            return ERROR_SERVICE_MARKED_FOR_DELETE;
        if (runtime.pid != 0)
            return ERROR_SERVICE_ALREADY_RUNNING;
        if (config->installer != getuid())
            return ERROR_ACCESS_DENIED;
        if (runtime.handingOver)
            return ERROR_SERVICE_ALREADY_RUNNING;
        return 0;
    };
    if (const unsigned refused = refusal())
        return failure(refused);
    unsigned error = 0;
    ServiceAccount account;
    if (!account.resolve(config->account, error))
        return failure(error);
    // The walk may take seconds over what the account planted: every other request is served
    // meanwhile, and a second start of this service is refused as one of a running service.
    runtime.handingOver = true;
    lock.unlock();
    {
        std::lock_guard<std::mutex> oneAtATime(handOverMutex);
        handOverFolders(account);
    }
    lock.lock();
    runtime.handingOver = false;
    // The service may have been removed, or removed, made anew and started, meanwhile.
    config = database.find(name);
    if (const unsigned refused = refusal())
        return failure(refused);
    runtime.startArguments = arguments;
    if (!launch(name, runtime, *config, account, error))
        return failure(error);
    const pid_t pid = runtime.pid;
    const bool connected = changed.wait_for(lock, answerWait, [&] {
        return runtime.pid != pid || runtime.dispatcher != nullptr;
    });
    if (runtime.pid == pid && runtime.dispatcher)
        return statusReply(runtime);
    if (!connected)
        kill(-pid, SIGKILL);
    return failure(connected ? ERROR_PROCESS_ABORTED : ERROR_SERVICE_REQUEST_TIMEOUT);
}

bool ServiceManager::launch(const std::string& name, Runtime& runtime, const ServiceConfig& config,
    const ServiceAccount& account, unsigned& error)
{
    std::vector<std::string> words = splitBinaryPath(config.binaryPath);
    if (words.empty() || access(words[0].c_str(), X_OK) != 0) {
        error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    ServiceChild child(std::move(words), account, config);
    ChildEnds ends;
    if (!ends.open(folder, name, error))
        return false;
    const pid_t pid = fork();
    if (pid == 0)
        child.run(ends.input, ends.output, ends.theirs);
    if (pid < 0) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    ++children;
    auto channel = std::make_unique<LineChannel>(ends.takeOurs());
    runtime.pid = pid;
    runtime.user = account.user();
    runtime.link = channel.get();
    runtime.dispatcher = nullptr;
    runtime.status = {config.serviceType, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    runtime.sentControl = runtime.answeredControl = 0;
    runtime.lastExit.clear();
    std::thread([this, channel = std::move(channel), name, pid]() mutable {
        serveDispatcher(std::move(channel), name, pid);
    }).detach();
    changed.notify_all();
    return true;
}

void ServiceManager::handOverFolders(const ServiceAccount& account)
{
    // What the account the folders were last handed to made is the new account's too (the service
    // was installed anew under another account); nothing of any other user is. Back under the
    // manager's own user, the service takes back only what that account made.
    uid_t earlier = 0;
    const bool handedElsewhere = readLastAccount(folder, earlier) && earlier != account.user();
    if (account.isManagersUser() && !handedElsewhere)
        return;
    std::vector<uid_t> from;
    if (!account.isManagersUser())
        from.push_back(getuid());
    if (handedElsewhere)
        from.push_back(earlier);
    FolderHandOver handOver(from, account.user(), account.group());
    for (const std::string& path : serviceFolders())
        handOver.handOver(path);
    for (const std::string& skipped : handOver.skipped())
        std::fprintf(stderr, "talvon-scm: not handed to %s: %s\n", escapeLogText(account.userName()).c_str(),
            escapeLogText(skipped).c_str());
    if (handOver.skippedCount() > handOver.skipped().size())
        std::fprintf(stderr, "talvon-scm: not handed to %s: %zu entries in all\n",
            escapeLogText(account.userName()).c_str(), handOver.skippedCount());
    if (!recordLastAccount(folder, account.user()))
        std::fprintf(stderr, "talvon-scm: cannot record the account the folders were handed to\n");
}

Fields ServiceManager::control(const std::string& name, unsigned code, std::unique_lock<std::mutex>& lock)
{
    Runtime& runtime = runtimes[name];
    const bool userControl = code >= firstUserControl && code <= lastUserControl;
    if (!userControl && code != SERVICE_CONTROL_STOP && code != SERVICE_CONTROL_PAUSE
        && code != SERVICE_CONTROL_CONTINUE && code != SERVICE_CONTROL_INTERROGATE)
        return failure(ERROR_INVALID_PARAMETER);
    if (runtime.status[1] == SERVICE_STOPPED)
        return failure(ERROR_SERVICE_NOT_ACTIVE);
    const unsigned needed = acceptedFlagFor(code);
    if (needed != 0 && (runtime.status[2] & needed) == 0)
        return failure(ERROR_INVALID_SERVICE_CONTROL);
    if (!runtime.dispatcher || (code != SERVICE_CONTROL_INTERROGATE && pending(runtime.status[1])))
        return failure(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    const std::uint64_t sequence = ++runtime.sentControl;
    const pid_t pid = runtime.pid;
    runtime.dispatcher->writeFields({"CONTROL", std::to_string(sequence), std::to_string(code)});
    // The service answers with the first status it reports after taking the control (or, when it
    // reports none, once its handler has returned).
    const bool answered = changed.wait_for(lock, answerWait, [&] {
        return runtime.pid != pid || runtime.answeredControl >= sequence;
    });
    if (!answered)
        return failure(ERROR_SERVICE_REQUEST_TIMEOUT);
    return statusReply(runtime);
}

void ServiceManager::serveDispatcher(std::unique_ptr<LineChannel> channel, const std::string& name, pid_t pid)
{
    Fields request;
    const bool asked = channel->readFields(request) && request == Fields {"DISPATCH"};
    std::unique_lock<std::mutex> lock(mutex);
    Runtime& runtime = runtimes[name];
    const bool ours = runtime.pid == pid && runtime.link == channel.get();
    if (asked && ours) {
        Fields reply {"OK", name};
        reply.insert(reply.end(), runtime.startArguments.begin(), runtime.startArguments.end());
        if (channel->writeFields(reply)) {
            runtime.dispatcher = channel.get();
            changed.notify_all();
            lock.unlock();
            Fields report;
            while (channel->readFields(report)) {
                // STATUS answered-control type state accepted exit service-exit check-point wait-hint
                if (report.size() != 9 || report[0] != "STATUS")
                    continue;
                lock.lock();
                // The entry was reset (its service removed) or started anew: this run is over.
                if (runtime.dispatcher != channel.get())
                    break;
                for (std::size_t i = 0; i < runtime.status.size(); ++i)
                    runtime.status[i] = number(report[i + 2]);
                const std::uint64_t answeredControl = std::strtoull(report[1].c_str(), nullptr, 10);
                if (answeredControl <= runtime.sentControl && answeredControl > runtime.answeredControl)
                    runtime.answeredControl = answeredControl;
                changed.notify_all();
                lock.unlock();
            }
            if (!lock.owns_lock())
                lock.lock();
        }
    } else if (asked) {
        channel->writeFields(failure(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    }
    // The entry may have been reset, or belong to a later start, by now.
    if (runtime.link == channel.get())
        runtime.link = nullptr;
    if (runtime.dispatcher == channel.get())
        runtime.dispatcher = nullptr;
    changed.notify_all();
}

void ServiceManager::reapChildren()
{
    for (;;) {
        siginfo_t ended {};
        if (waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT) == 0 && ended.si_pid > 0) {
            // Every child leads a session of its own. While the ended one is not yet waited for, its
            // process ID names its group alone; the processes the service left behind end with it.
            kill(-ended.si_pid, SIGKILL);
            int waitStatus = 0;
            const pid_t pid = waitpid(ended.si_pid, &waitStatus, 0);
            std::lock_guard<std::mutex> guard(mutex);
            if (processEnded(pid, waitStatus))
                --children;
            endOrphans();
        } else if (errno == ECHILD) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return children > 0; });
        }
    }
}

bool ServiceManager::processEnded(pid_t pid, int waitStatus)
{
    for (auto it = runtimes.begin(); it != runtimes.end(); ++it) {
        Runtime& runtime = it->second;
        if (runtime.pid != pid)
            continue;
        if (runtime.status[1] != SERVICE_STOPPED)
            runtime.status[3] = ERROR_PROCESS_ABORTED;
        runtime.status[1] = SERVICE_STOPPED;
        runtime.pid = 0;
        runtime.lastExit = exitText(waitStatus);
        if (runtime.link)
            runtime.link->stopReading();
        // Entries are reset, never erased: a dispatcher's thread may still hold this one.
        const ServiceConfig* config = database.find(it->first);
        if (config && config->markedForDelete) {
            database.remove(it->first);
            database.save();
            runtime = Runtime {};
        }
        changed.notify_all();
        return true;
    }
    return false;
}

void ServiceManager::endOrphans()
{
    // The manager is the subreaper of what its services start: a process that left its service's
    // group (setsid) comes to it once its parent has ended. Such a process is what a stopped
    // service left behind when no running service has its account (or, where its account cannot
    // be seen, when no service runs at all).
    std::vector<uid_t> running;
    std::vector<pid_t> services;
    for (const auto& [name, runtime] : runtimes) {
        if (runtime.pid != 0) {
            running.push_back(runtime.user);
            services.push_back(runtime.pid);
        }
    }
    for (const pid_t pid : ownChildren()) {
        if (std::find(services.begin(), services.end(), pid) != services.end())
            continue;
        uid_t user = 0;
        const bool seen = userOf(pid, user);
        if (running.empty() || (seen && std::find(running.begin(), running.end(), user) == running.end()))
            kill(pid, SIGKILL);
    }
}

Fields ServiceManager::statusReply(const Runtime& runtime) const
{
    Fields reply {"OK"};
    for (unsigned value : runtime.status)
        reply.push_back(std::to_string(value));
    return reply;
}

Fields ServiceManager::describe(const std::string& name)
{
    const ServiceConfig& c = *database.find(name);
    const Runtime& runtime = runtimes[name];
    return {"OK", "name", name, "display", c.displayName, "type", std::to_string(c.serviceType), "start",
        std::to_string(c.startType), "error-control", std::to_string(c.errorControl), "binary-path", c.binaryPath,
        "account", c.account, "environment", encodeLine(c.environment), "description", c.description, "delayed-auto-start", c.delayedAutoStart ? "1" : "0",
        "state", std::to_string(runtime.status[1]), "accepted", std::to_string(runtime.status[2]), "exit-code",
        std::to_string(runtime.status[3]), "service-exit-code", std::to_string(runtime.status[4]), "pid",
        std::to_string(runtime.pid), "last-exit", runtime.lastExit};
}

Fields ServiceManager::list()
{
    Fields reply {"OK"};
    for (const auto& [name, config] : database.services()) {
        reply.push_back(name);
        reply.push_back(std::to_string(runtimes[name].status[1]));
    }
    return reply;
}

} // namespace talvon::scm
