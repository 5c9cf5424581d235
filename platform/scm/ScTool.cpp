// talvon-sc: shows and controls what the service manager of $TALVON_ROOT holds, as Windows' sc
// does. Speaks the manager's own protocol; starts the manager when none runs (but "shutdown").

#include "EventLog.h"
#include "ManagerClient.h"
#include "ScmPlaces.h"
#include "TalvonRoot.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

using namespace talvon::scm;

namespace {

const char usage[] =
    "usage: talvon-sc query NAME | start NAME [ARGS...] | stop NAME | pause NAME | continue NAME |\n"
    "                 control NAME CODE | create NAME BINARY-PATH [auto] | config NAME start= auto|demand |\n"
    "                 delete NAME | environment NAME [VARIABLE=VALUE...] | list | log | shutdown\n";

// Start types as Windows' sc names them.
const std::map<std::string, std::string> startTypes {{"auto", "2"}, {"demand", "3"}};

const std::map<std::string, unsigned> controlCodes {{"stop", 1}, {"pause", 2}, {"continue", 3}};

const char* stateName(const std::string& state)
{
    static const char* const names[] = {"?", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING",
        "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    const unsigned long value = std::strtoul(state.c_str(), nullptr, 10);
    return value < 8 ? names[value] : "?";
}

void printStatus(const Fields& reply)
{
    // OK type state accepted exit service-exit check-point wait-hint
    if (reply.size() == 8)
        std::printf("state %s (%s)\naccepted %s\nexit-code %s\n", reply[2].c_str(), stateName(reply[2]),
            reply[3].c_str(), reply[4].c_str());
}

int request(const Fields& fields, Fields& reply)
{
    unsigned error = 0;
    if (askManager(fields, reply, error))
        return 0;
    // The exit status cannot hold the code (it keeps 8 bits): the code is printed.
    std::fprintf(stderr, "talvon-sc: %s failed: error %u\n", fields[0].c_str(), error);
    return 1;
}

int shutdownManager()
{
    unsigned error = 0;
    const int fd = connectToManager(false, error);
    if (fd < 0)
        return 0; // none runs
    LineChannel channel(fd);
    Fields reply;
    if (!channel.writeFields({"SHUTDOWN"}) || !channel.readFields(reply, 5000) || reply.empty() || reply[0] != "OK")
        return 1;
    std::printf("%s\n", reply.size() > 1 ? reply[1].c_str() : "");
    // Waits (bounded) for the manager to end and let go of its lock, so a caller may remove its folder.
    shutdown(channel.descriptor(), SHUT_RDWR);
    const int lock = open(lockPath(managerFolder()).c_str(), O_RDWR | O_CLOEXEC);
    for (int attempt = 0; lock >= 0 && attempt < 1000; ++attempt) {
        if (flock(lock, LOCK_EX | LOCK_NB) == 0)
            return 0;
        usleep(5000);
    }
    return lock >= 0 ? 1 : 0;
}

int printLog()
{
    const std::string folder = managerFolder();
    std::ifstream log(eventLogPath(folder));
    std::cout << log.rdbuf();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    const std::string name = argc > 2 ? argv[2] : "";
    std::string rootRefusal;
    if (!talvon::checkRootFolder(rootRefusal)) {
        std::fprintf(stderr, "talvon-sc: %s\n", rootRefusal.c_str());
        return 1;
    }
    Fields reply;
    if (command == "list" && argc == 2) {
        const int result = request({"LIST"}, reply);
        for (std::size_t i = 1; i + 1 < reply.size(); i += 2)
            std::printf("%s %s\n", reply[i].c_str(), stateName(reply[i + 1]));
        return result;
    }
    if (command == "log" && argc == 2)
        return printLog();
    if (command == "shutdown" && argc == 2)
        return shutdownManager();
    if (command == "query" && argc == 3) {
        const int result = request({"QUERY", name}, reply);
        for (std::size_t i = 1; i + 1 < reply.size(); i += 2)
            std::printf("%s %s\n", reply[i].c_str(), escapeLogText(reply[i + 1]).c_str());
        return result;
    }
    if (command == "create" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "auto"))) {
        // An own-process service that starts on demand (or with the manager), as the local system.
        const std::string startType = argc == 5 ? "2" : "3";
        return request({"CREATE", name, name, "16", startType, "1", argv[3], ""}, reply);
    }
    if (command == "environment" && argc >= 3) {
        // The variables the service gets besides the fixed ones; none clears them.
        return request({"CONFIG", name, "environment", encodeLine(Fields(argv + 3, argv + argc))}, reply);
    }
    if (command == "config" && argc == 5 && std::string(argv[3]) == "start=" && startTypes.count(argv[4]))
        // Changes the start mode alone: the description, account and path stay as installed.
        return request({"CONFIG", name, "start", startTypes.at(argv[4])}, reply);
    if (command == "delete" && argc == 3)
        return request({"DELETE", name}, reply);
    if (command == "start" && argc >= 3) {
        Fields fields {"START", name};
        for (int i = 3; i < argc; ++i)
            fields.push_back(argv[i]);
        const int result = request(fields, reply);
        printStatus(reply);
        return result;
    }
    const auto known = controlCodes.find(command);
    if ((known != controlCodes.end() && argc == 3) || (command == "control" && argc == 4)) {
        const std::string code = known != controlCodes.end() ? std::to_string(known->second) : argv[3];
        const int result = request({"CONTROL", name, code}, reply);
        printStatus(reply);
        return result;
    }
    std::fputs(usage, stderr);
    return 2;
}
