/* Preloaded into the server by the slow-disk tests: while the switch file exists, fsync and
 * fdatasync of files under the folder take TALVON_SLOW_FLUSH_MS, and each write to them
 * TALVON_SLOW_WRITE_MS, as on a busy disk or an SD card.
 *   TALVON_SLOW_DISK_FOLDER  the folder whose files are slow; a relative one lies in the server's
 *                            TALVON_ROOT, which is the folder without it
 *   TALVON_SLOW_DISK_SWITCH  a path; the disk is slow only while a file exists there (default: always) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long millisecondsOf(const char* name)
{
    const char* value = getenv(name);
    return value ? strtol(value, NULL, 10) : 0;
}

static int isSlow(int fd)
{
    const char* root = getenv("TALVON_ROOT");
    const char* named = getenv("TALVON_SLOW_DISK_FOLDER");
    char folder[PATH_MAX];
    if (named && *named == '/')
        snprintf(folder, sizeof folder, "%s", named);
    else if (root && *root)
        snprintf(folder, sizeof folder, "%s%s%s", root, named && *named ? "/" : "", named ? named : "");
    else
        return 0;
    const char* slowSwitch = getenv("TALVON_SLOW_DISK_SWITCH");
    if (slowSwitch && *slowSwitch && access(slowSwitch, F_OK) != 0)
        return 0;
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return 0;
    path[length] = '\0';
    const size_t folderLength = strlen(folder);
    return strncmp(path, folder, folderLength) == 0 && (path[folderLength] == '/' || path[folderLength] == '\0');
}

static void wait(long milliseconds)
{
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void slowDown(int fd, const char* delayVariable)
{
    const long delay = millisecondsOf(delayVariable);
    if (delay <= 0)
        return;
    const int savedErrno = errno;
    if (isSlow(fd))
        wait(delay);
    errno = savedErrno;
}

int fsync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    slowDown(fd, "TALVON_SLOW_FLUSH_MS");
    return next(fd);
}

int fdatasync(int fd)
{
    static int (*next)(int);
    if (!next)
        next = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    slowDown(fd, "TALVON_SLOW_FLUSH_MS");
    return next(fd);
}

ssize_t write(int fd, const void* data, size_t size)
{
    static ssize_t (*next)(int, const void*, size_t);
    if (!next)
        next = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    slowDown(fd, "TALVON_SLOW_WRITE_MS");
    return next(fd, data, size);
}
