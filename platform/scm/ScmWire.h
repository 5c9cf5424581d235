#pragma once
// The manager's socket protocol: one request line, one reply line. A line is a list of fields
// separated by blanks; each field is percent-encoded, so names, paths and messages may hold any
// byte (blanks, quotes, line ends) without changing the line's shape.

#include <string>
#include <vector>

namespace talvon::scm {

using Fields = std::vector<std::string>;

std::string encodeLine(const Fields& fields);
// Fields of a line without its line end; a malformed escape leaves the field as written.
Fields decodeLine(const std::string& line);

// A service process finds its way back to the manager, a socket that only it was handed, at this
// descriptor. The variable names it together with the process: "3:<process ID>", so that a program
// the service starts, which inherits the variable but not the descriptor, does not take another
// descriptor 3 for it.
constexpr int dispatcherChannelDescriptor = 3;
constexpr const char* dispatcherChannelVariable = "TALVON_SCM_CHANNEL";

// The longest line either side accepts; a peer that sends more is dropped.
constexpr std::size_t maximumLineLength = 256 * 1024;

// A connected stream socket read and written a line at a time. Owns the descriptor.
class LineChannel
{
public:
    explicit LineChannel(int descriptor);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    int descriptor() const { return fd; }
    bool writeFields(const Fields& fields);
    // False on end of stream, error, an over-long line or when timeoutMs (>= 0) passes first.
    bool readFields(Fields& fields, int timeoutMs = -1);
    // Wakes a reader blocked in readFields, which then sees the end of the stream.
    void stopReading();

private:
    int fd;
    std::string buffered;
};

// Connects to the manager's socket; -1 when nothing listens there.
int connectToSocket(const std::string& path);

} // namespace talvon::scm
