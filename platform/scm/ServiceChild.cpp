#include "ServiceChild.h"

#include "ChildDescriptors.h"
#include "ScmWire.h"
#include "ServiceDatabase.h"
#include "TalvonRoot.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

// Room for the decimal digits of a process ID and the end of the text.
constexpr std::size_t processIdRoom = 21;

// A service starts with this much of an environment, whoever started the manager.
constexpr char servicePath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr char serviceLanguage[] = "C.UTF-8";
// Files a service makes are its own and its group's to read.
constexpr mode_t serviceUmask = 027;

std::vector<std::string> serviceEnvironment(const ServiceAccount& account, const ServiceConfig& config)
{
    std::vector<std::string> environment {std::string("PATH=") + servicePath, std::string("LANG=") + serviceLanguage,
        "HOME=" + account.home(), "USER=" + account.userName()};
    for (const std::string& entry : config.environment) {
        const std::string prefix = entry.substr(0, entry.find('=') + 1);
        environment.erase(std::remove_if(environment.begin(), environment.end(),
                              [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
            environment.end());
        environment.push_back(entry);
    }
    environment.push_back("TALVON_ROOT=" + rootFolder());
    // The child writes its process ID into the room left at the end (see nameProcess).
    environment.push_back(std::string(dispatcherChannelVariable) + "=" + std::to_string(dispatcherChannelDescriptor)
        + ":" + std::string(processIdRoom, '\0'));
    return environment;
}

// Writes the process ID into the room at the end of the text. Async-signal-safe: no allocation.
void nameProcess(char* room)
{
    char reversed[processIdRoom];
    int count = 0;
    for (unsigned long id = static_cast<unsigned long>(getpid()); count == 0 || id != 0; id /= 10)
        reversed[count++] = static_cast<char>('0' + id % 10);
    while (count > 0)
        *room++ = reversed[--count];
    *room = '\0';
}

std::string folderOf(const std::string& program)
{
    const std::size_t slash = program.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : program.substr(0, slash);
}

std::vector<char*> pointersTo(const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const std::string& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ServiceChild::ServiceChild(std::vector<std::string> programWords, const ServiceAccount& serviceAccount,
    const ServiceConfig& config)
    : words(std::move(programWords))
    , account(serviceAccount)
    , environment(serviceEnvironment(serviceAccount, config))
    , workingFolder(folderOf(words.at(0)))
    , argv(pointersTo(words))
    , envp(pointersTo(environment))
{
    std::string& channelEntry = environment.back();
    processIdPlace = channelEntry.data() + channelEntry.size() - processIdRoom;
}

void ServiceChild::run(int input, int output, int channel)
{
    static_assert(dispatcherChannelDescriptor == 3, "the channel follows the three standard descriptors");
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int kept[] = {input, output, output, channel};
    if (!keepOnlyDescriptors(kept, 4))
        _exit(127);
    nameProcess(processIdPlace);
    umask(serviceUmask);
    if (!account.become())
        _exit(127);
    if (chdir(workingFolder.c_str()) != 0 && chdir("/") != 0)
        _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace talvon::scm
