#pragma once

#include <QByteArray>
#include <cstdio>

// Captures what the process writes to standard output and standard error (file descriptors 1
// and 2) between construction and finish().
class OutputCapture
{
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    void finish();
    QByteArray standardOutput() const { return out; }
    QByteArray standardError() const { return err; }

private:
    struct Redirect {
        int fd;
        int saved;
        std::FILE* file;
    };
    static Redirect begin(int fd);
    static QByteArray end(Redirect& redirect);

    Redirect outRedirect;
    Redirect errRedirect;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};
