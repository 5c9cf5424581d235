/*
 * Percent-encodes lists of fields into single text lines and back, and carries such lines over a
 * connected Unix stream socket. encodeLine escapes every blank, control byte, non-ASCII byte and
 * '%', so the only blanks in a line are separators and no line end falls inside a field;
 * decodeLine splits on blanks and undoes the escapes. LineChannel keeps received bytes in a buffer
 * across calls, so several lines that arrive in one recv are handed out one per readFields call.
 */
#include "ScmWire.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvon::scm {

namespace {

bool plain(unsigned char c)
{
    // Printable ASCII other than the blank and '%'; every other byte is escaped.
    return c > ' ' && c < 0x7f && c != '%';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string decodeField(const std::string& text)
{
    std::string field;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'; otherwise the '%' is copied as written, so
        // "%4" and "%zz" stay unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // "%20" gives 2 * 16 + 0 = 32, a blank.
            field += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            field += text[i];
        }
    }
    return field;
}

} // namespace

std::string encodeLine(const Fields& fields)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            line += ' ';
        // An empty field is written as "%" alone so that it still counts.
        if (fields[i].empty())
            line += '%';
        for (unsigned char c : fields[i]) {
            if (plain(c)) {
                line += static_cast<char>(c);
            } else {
                line += '%';
                // Byte 0xE9 becomes "%E9": 0xE9 >> 4 is 14, giving 'E', and 0xE9 & 15 is 9.
                line += digits[c >> 4];
                line += digits[c & 15];
            }
        }
    }
    return line;
}

Fields decodeLine(const std::string& line)
{
    Fields fields;
    std::size_t start = 0;
    // The "<=" lets a line that ends in a blank produce a final empty field.
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        const std::string text = line.substr(start, end - start);
        // "%" alone marks an empty field; a field that is just '%' is written "%25", so the two
        // cannot clash.
        fields.push_back(text == "%" ? std::string() : decodeField(text));
        start = end + 1;
    }
    // An empty line would otherwise decode as one empty field, but it is what encodeLine writes
    // for no fields at all, while one empty field is written "%".
    if (line.empty())
        fields.clear();
    return fields;
}

LineChannel::LineChannel(int descriptor)
    : fd(descriptor)
{
}

LineChannel::~LineChannel()
{
    if (fd >= 0)
        close(fd);
}

bool LineChannel::writeFields(const Fields& fields)
{
    const std::string line = encodeLine(fields) + "\n";
    std::size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 is treated as failure so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool LineChannel::readFields(Fields& fields, int timeoutMs)
{
    for (;;) {
        // Lines already buffered from an earlier recv are returned before waiting on the socket.
        const std::size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            fields = decodeLine(buffered.substr(0, end));
            buffered.erase(0, end + 1);
            return true;
        }
        // Checked only while no line end is buffered, so the buffer can pass the limit by up to
        // one 4096-byte chunk before the peer is refused.
        if (buffered.size() > maximumLineLength)
            return false;
        pollfd entry {fd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole line; -1 waits without limit.
        const int ready = poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the timeout passed.
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero from recv means the peer closed the stream.
        if (n <= 0)
            return false;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

void LineChannel::stopReading()
{
    // Shutting the read side makes a blocked recv return 0, which readFields reports as the end of
    // the stream.
    shutdown(fd, SHUT_RD);
}

int connectToSocket(const std::string& path)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL; address was zeroed, so copying without the NUL
    // still leaves the path terminated.
    if (path.size() >= sizeof address.sun_path)
        return -1;
    path.copy(address.sun_path, path.size());
    // SOCK_CLOEXEC keeps the socket from passing to programs this process executes.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace talvon::scm
