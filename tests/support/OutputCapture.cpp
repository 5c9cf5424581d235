/*
 * Points descriptors 1 and 2 at unnamed temporary files on construction; finish(), run once by
 * hand or by the destructor, puts the originals back and reads the files into out and err.
 */
#include "OutputCapture.h"

#include <unistd.h>

OutputCapture::OutputCapture()
    : outRedirect(begin(STDOUT_FILENO))
    , errRedirect(begin(STDERR_FILENO))
{
}

OutputCapture::~OutputCapture()
{
    finish();
}

void OutputCapture::finish()
{
    if (finished)
        return;
    finished = true;
    out = end(outRedirect);
    err = end(errRedirect);
}

OutputCapture::Redirect OutputCapture::begin(int fd)
{
    // Flushes first so output already buffered goes to the real stream.
    std::fflush(nullptr);
    Redirect redirect {fd, dup(fd), std::tmpfile()};
    dup2(fileno(redirect.file), fd);
    return redirect;
}

QByteArray OutputCapture::end(Redirect& redirect)
{
    // Flushes so captured stdio output reaches the file before it is read.
    std::fflush(nullptr);
    dup2(redirect.saved, redirect.fd);
    close(redirect.saved);
    QByteArray captured;
    std::rewind(redirect.file);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, redirect.file)) > 0;)
        captured.append(buffer, static_cast<qsizetype>(got));
    std::fclose(redirect.file);
    return captured;
}
