#pragma once
// A service's process as the manager starts it: its program, arguments, environment, working folder
// and account, all made ready in the manager before the fork, so that the forked child only makes
// system calls (other threads of the manager may hold the allocator's locks at the fork).

#include "ServiceAccount.h"

#include <string>
#include <vector>

namespace talvon::scm {

struct ServiceConfig;

class ServiceChild
{
public:
    // words: the program and its arguments, as split from the binary path.
    ServiceChild(std::vector<std::string> words, const ServiceAccount& account, const ServiceConfig& config);
    ServiceChild(const ServiceChild&) = delete;
    ServiceChild& operator=(const ServiceChild&) = delete;

    // In the forked child: its own session (so its group can be ended whole), standard input,
    // output and error, the manager's channel on descriptor 3 and no other descriptor, the
    // account, then the program. Never returns; exit code 127 when a step fails.
    [[noreturn]] void run(int input, int output, int channel);

private:
    const std::vector<std::string> words;
    const ServiceAccount& account;
    std::vector<std::string> environment;
    const std::string workingFolder;
    std::vector<char*> argv;
    std::vector<char*> envp;
    char* processIdPlace = nullptr;
};

} // namespace talvon::scm
