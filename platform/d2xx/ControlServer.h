#pragma once

#include "OwnedFolder.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace talvon::sim {

// The simulator's control channel: a local (Unix-domain) stream socket that takes one command per
// line and answers each with one line. Only the owner of the process may connect (mode 0600).
class ControlServer
{
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // The socket `name` in the opened folder, bound through the folder's descriptor so that no
    // folder swapped on its path can lead it elsewhere. Throws std::runtime_error when the socket
    // cannot be made. A stale socket under the name is replaced; one where another server answers,
    // or any other file, is left alone and is an error. The socket is removed at the end only
    // while it is still the one bound here.
    ControlServer(OwnedFolder folder, const std::string& name, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    struct Client
    {
        int socket;
        std::string pending;
    };

    void serve();
    bool serveClient(Client& client);

    struct FileIdentity
    {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    };

    OwnedFolder folder;
    std::string socketName;
    FileIdentity boundSocket;
    Handler handler;
    int listener = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::vector<Client> clients;
    std::thread thread;
};

} // namespace talvon::sim
