/*
 * Catches fatal signals and writes a crash report without allocating inside the signal handler.
 * crashKitInstall prepares everything in advance: it opens the report folder, formats the header
 * text, stores the callback, loads the unwinder and gives the thread an alternate stack. It then
 * installs onFatalSignal for seven signals, saving the previous actions so that crashKitUninstall
 * can restore them. On a crash, the first signal asks the callback; a report is then created under
 * a temporary O_EXCL name, written, synced and renamed into place. After that the signal is
 * re-raised with its default action, and failures are reported per thread through
 * crashKitLastError.
 */
#include "CrashReportKit.h"

#include "TalvonRoot.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace {

// Seven signals; previous[] in InstalledKit is indexed in this same order.
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP};
constexpr std::size_t signalCount = sizeof fatalSignals / sizeof fatalSignals[0];
// 128 KiB per thread, enough for the handler to run after the normal stack has overflowed.
constexpr std::size_t alternateStackSize = 128 * 1024;
// Owner read and write, group read, nothing for others.
constexpr mode_t reportMode = 0640;
constexpr int temporaryNameAttempts = 16;

// Everything the signal handler reads is prepared at install time: it may not allocate.
struct InstalledKit {
    // Opened at install, never through a link: the handler creates its files from it. Not open
    // when what was found there was refused; crashes are still caught, and the reason told.
    talvon::OwnedFolder reportFolder;
    // The reason openRootSubfolder gave for not opening the folder; it is printed to stderr on a
    // crash when reportFolder is not open.
    std::string refusal;
    // Formatted once at install, so the handler only copies bytes.
    std::string header;
    CrashKitCallback callback = nullptr;
    // The actions in place before install, restored by crashKitUninstall.
    struct sigaction previous[signalCount] {};
};

// Serializes install, uninstall and per-thread install; the signal handler reads installedKit
// without it.
std::mutex kitMutex;
InstalledKit* installedKit = nullptr;
// Set by the first fatal signal and never cleared, so at most one report is attempted per process.
std::atomic<bool> crashInProgress{false};
// Per thread, so crashKitLastError reports the failure of the calling thread's own last call.
thread_local std::string lastError;

void setLastError(const std::string& reason)
{
    lastError = reason;
}

// sigaltstack applies only to the calling thread, so each thread keeps its own mapping, released
// by the thread_local destructor when the thread ends.
struct AlternateStack {
    void* memory = nullptr;

    bool install()
    {
        // Already installed on this thread: a second install keeps the existing stack.
        if (memory)
            return true;
        memory = mmap(nullptr, alternateStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            memory = nullptr;
            return false;
        }
        stack_t stack {};
        stack.ss_sp = memory;
        stack.ss_size = alternateStackSize;
        if (sigaltstack(&stack, nullptr) != 0) {
            release();
            return false;
        }
        return true;
    }

    void release()
    {
        if (!memory)
            return;
        stack_t disable {};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(memory, alternateStackSize);
        memory = nullptr;
    }

    ~AlternateStack() { release(); }
};

thread_local AlternateStack threadStack;

const char* signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV (access violation)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic exception)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    case SIGSYS: return "SIGSYS (bad system call)";
    case SIGTRAP: return "SIGTRAP (trap)";
    default: return "unknown signal";
    }
}

// Async-signal-safe text building into a fixed buffer.
struct SafeText {
    char data[1024];
    // add stops at 1023 characters and always leaves the text terminated, so overlong input is
    // cut, not overrun.
    std::size_t length = 0;

    void add(const char* text)
    {
        while (*text && length + 1 < sizeof data)
            data[length++] = *text++;
        data[length] = '\0';
    }

    // Collects digits least significant first and then reverses them, e.g. 1234 gives 4,3,2,1 and
    // then "1234", and 255 in base 16 gives "ff". The do-while makes 0 print as "0"; 32 digits
    // cover any 64-bit value in base 10 or 16.
    void addNumber(unsigned long long value, unsigned base = 10)
    {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value && count < 32);
        char reversed[33];
        for (int i = 0; i < count; ++i)
            reversed[i] = digits[count - 1 - i];
        reversed[count] = '\0';
        add(reversed);
    }
};

// Continues after partial writes; it stops silently on an error or a zero-byte write, since the
// handler has nowhere to report one.
void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0)
            return;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Tells stderr why no report was written (what was refused, or the report's path); a signal
// handler has no other log.
void reportFailure(const char* reason)
{
    SafeText line;
    line.add("Crash report not written: ");
    line.add(reason);
    line.add("\n");
    writeAll(STDERR_FILENO, line.data, line.length);
}

// Names the full path of the report that could not be made.
void reportFailure(const InstalledKit& kit, const SafeText& name)
{
    SafeText path;
    path.add(kit.reportFolder.path().c_str());
    path.add("/");
    path.add(name.data);
    reportFailure(path.data);
}

// A new file beside name, made with O_EXCL as name + '~' + six characters from the clock, so
// that nothing planted in the folder is opened; -1 when none can be made.
int createTemporary(int folder, const SafeText& name, SafeText& temporary)
{
    for (int attempt = 0; attempt < temporaryNameAttempts; ++attempt) {
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds plus attempt times 7919, so retries within the same clock tick still get
        // different suffixes; the six characters are the low base-62 digits of this value.
        unsigned long long bits = static_cast<unsigned long long>(now.tv_nsec) + static_cast<unsigned long long>(attempt) * 7919;
        temporary = name;
        temporary.add("~");
        char suffix[7];
        for (int i = 0; i < 6; ++i, bits /= 62)
            suffix[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[bits % 62];
        suffix[6] = '\0';
        temporary.add(suffix);
        const int fd = openat(folder, temporary.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, reportMode);
        // Only a name collision (EEXIST) is retried; any other error returns -1 at once.
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// The name has the form crash-<seconds>-<pid>-<thread id>.txt, all in decimal.
void writeReport(const InstalledKit& kit, const CrashKitCrashInfo& info)
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    SafeText name;
    name.add("crash-");
    name.addNumber(static_cast<unsigned long long>(now.tv_sec));
    name.add("-");
    name.addNumber(static_cast<unsigned long long>(getpid()));
    name.add("-");
    name.addNumber(static_cast<unsigned long long>(info.threadId));
    name.add(".txt");

    // The folder was refused at install, so no file is attempted and only the reason goes to
    // stderr.
    if (!kit.reportFolder.isOpen()) {
        reportFailure(kit.refusal.c_str());
        return;
    }
    const int folder = kit.reportFolder.descriptor();
    SafeText partial;
    const int fd = createTemporary(folder, name, partial);
    if (fd < 0) {
        reportFailure(kit, name);
        return;
    }
    // The mode given to openat is narrowed by the umask; fchmod sets exactly 0640.
    fchmod(fd, reportMode);
    writeAll(fd, kit.header.data(), kit.header.size());
    SafeText details;
    details.add("Signal: ");
    details.addNumber(static_cast<unsigned long long>(info.signalNumber));
    details.add(" ");
    details.add(signalName(info.signalNumber));
    details.add("\nFault address: 0x");
    details.addNumber(reinterpret_cast<unsigned long long>(info.faultAddress), 16);
    details.add("\nProcess: ");
    details.addNumber(static_cast<unsigned long long>(getpid()));
    details.add("\nThread: ");
    details.addNumber(static_cast<unsigned long long>(info.threadId));
    details.add("\nTime: ");
    details.addNumber(static_cast<unsigned long long>(now.tv_sec));
    details.add("\nStack:\n");
    writeAll(fd, details.data, details.length);
    void* frames[64];
    const int frameCount = backtrace(frames, 64);
    // Writes the symbols straight to the descriptor without allocating, unlike backtrace_symbols.
    backtrace_symbols_fd(frames, frameCount, fd);
    // On the disk before its name, and the name after it, as every file replaced by renaming.
    fdatasync(fd);
    close(fd);
    // A rename replaces whatever was planted under the name, never writes through it.
    if (renameat(folder, partial.data, folder, name.data) != 0) {
        unlinkat(folder, partial.data, 0);
        reportFailure(kit, name);
        return;
    }
    // Syncs the folder so that the rename itself is on disk.
    fsync(folder);
}

extern "C" void onFatalSignal(int signalNumber, siginfo_t* signalInfo, void*)
{
    // A second crash while the first is reported (another thread, or the report itself) ends the
    // process without a second report.
    if (!crashInProgress.exchange(true)) {
        // Null before install completes or after uninstall; the signal is then only re-raised.
        const InstalledKit* kit = installedKit;
        if (kit) {
            // The fault address is null when no siginfo was passed, and the thread id is the
            // kernel's from gettid.
            const CrashKitCrashInfo info {signalNumber, signalInfo ? signalInfo->si_addr : nullptr,
                static_cast<long>(syscall(SYS_gettid))};
            // With no callback a report is always written; a callback returning FALSE suppresses
            // it.
            if (!kit->callback || kit->callback(&info))
                writeReport(*kit, info);
        }
    }
    // The signal stays blocked while this handler runs, so the re-raised signal, now with its
    // default action, takes effect once the handler returns and ends the process as the crash
    // would have.
    std::signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

std::string textOrEmpty(const char* text)
{
    return text ? text : "";
}

// Null strings are written as empty text; "binary encoding" appears only when that flag is set.
std::string reportHeader(const CrashKitInstallInfo& info)
{
    std::string header;
    header += "Application: " + textOrEmpty(info.applicationName) + "\n";
    header += "Version: " + textOrEmpty(info.applicationVersion) + "\n";
    header += "Subject: " + textOrEmpty(info.emailSubject) + "\n";
    header += "Upload: " + textOrEmpty(info.uploadUrl) + " (HTTP priority " + std::to_string(info.httpPriority)
        + ((info.flags & CrashKitHttpBinaryEncoding) ? ", binary encoding" : "") + ")\n";
    header += "E-mail: " + textOrEmpty(info.emailRecipient) + " (SMTP priority " + std::to_string(info.smtpPriority)
        + ", MAPI priority " + std::to_string(info.mapiPriority) + ")\n";
    header += "Privacy policy: " + textOrEmpty(info.privacyPolicyUrl) + "\n";
    return header;
}

} // namespace

// Returns 1 for a missing or empty application name, 2 when already installed, 3 when the root
// folder is missing or not a folder, 4 when no alternate stack can be allocated, and 0 on success.
int crashKitInstall(const CrashKitInstallInfo* info)
{
    std::lock_guard<std::mutex> lock(kitMutex);
    if (!info || !info->applicationName || !*info->applicationName) {
        setLastError("Invalid installation info: the application name is required.");
        return 1;
    }
    if (installedKit) {
        setLastError("Crash handling is already installed in this process.");
        return 2;
    }
    std::string reason;
    talvon::OwnedFolder folder = talvon::openRootSubfolder("CrashReports", 0755, reason);
    struct stat root {};
    // If the subfolder was refused but the root exists as a folder, install still succeeds with
    // the refusal kept, so that crashes are caught and the reason told.
    if (!folder.isOpen() && (stat(talvon::rootFolder().c_str(), &root) != 0 || !S_ISDIR(root.st_mode))) {
        setLastError("Cannot create the crash report folder under " + talvon::rootFolder() + ".");
        return 3;
    }
    // Lives until crashKitUninstall; the handler reaches it through installedKit.
    auto* kit = new InstalledKit;
    kit->reportFolder = std::move(folder);
    kit->refusal = reason;
    kit->header = reportHeader(*info);
    kit->callback = info->callback;
    // The first backtrace loads the unwinder; do it now, not in the signal handler.
    void* frames[1];
    backtrace(frames, 1);
    // Only the calling thread gets a stack here; other threads need crashKitInstallOnThread.
    if (!threadStack.install()) {
        delete kit;
        setLastError("Cannot allocate an alternate signal stack.");
        return 4;
    }
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_ONSTACK runs the handler on the alternate stack, where one is installed, so a stack
    // overflow can still be reported.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (std::size_t i = 0; i < signalCount; ++i)
        sigaction(fatalSignals[i], &action, &kit->previous[i]);
    // Published after the actions are in place; a fatal signal before this line finds no kit.
    installedKit = kit;
    return 0;
}

int crashKitUninstall()
{
    std::lock_guard<std::mutex> lock(kitMutex);
    if (!installedKit) {
        setLastError("Crash handling is not installed.");
        return 1;
    }
    for (std::size_t i = 0; i < signalCount; ++i)
        sigaction(fatalSignals[i], &installedKit->previous[i], nullptr);
    delete installedKit;
    installedKit = nullptr;
    // Releases only the calling thread's stack; other threads keep theirs until they end.
    threadStack.release();
    return 0;
}

// The flags are ignored; this only needs a prior install and gives the calling thread its stack.
int crashKitInstallOnThread(DWORD)
{
    std::lock_guard<std::mutex> lock(kitMutex);
    if (!installedKit) {
        setLastError("Crash handling is not installed.");
        return 1;
    }
    if (!threadStack.install()) {
        setLastError("Cannot allocate an alternate signal stack.");
        return 4;
    }
    return 0;
}

int crashKitLastError(char* buffer, unsigned size)
{
    if (!buffer || size == 0)
        return 0;
    // Truncates to size-1 characters, e.g. size 10 and a 60-character reason copy 9 characters
    // plus the terminator and return 9.
    const std::size_t copied = lastError.size() < size - 1 ? lastError.size() : size - 1;
    std::memcpy(buffer, lastError.data(), copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
}
