#pragma once

#include <string>

// A client of the simulator's control socket that sends one line and reads one line back, each
// read bounded by a few seconds.
class ControlClient
{
public:
    explicit ControlClient(const std::string& path);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    bool isConnected() const { return connected; }
    std::string ask(const std::string& line);

private:
    int socketFd;
    bool connected = false;
};
