/*
 * Exercises the service-control API (OpenSCManagerW, CreateServiceW, OpenServiceW, ControlService,
 * StartServiceW, the dispatcher calls and the event log) through the same calls a service program
 * makes. Each test gets its own ServiceManagerRoot, because gtest builds a new fixture object for
 * every test. The small helpers wrap every returned handle in a unique_ptr that closes it on scope
 * exit, so a test can check it as a bool and let it go. Every failing call is followed at once by
 * its GetLastError check, since the error read belongs to the call just made.
 */
#include "Advapi32.h"
#include "ProcessApi.h"
#include "ScmPlaces.h"
#include "ServiceManagerRoot.h"
#include "WideText.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Deleter that lets a unique_ptr own a manager or service handle and close it with
// CloseServiceHandle when the Handle is destroyed.
struct HandleCloser {
    void operator()(void* handle) const
    {
        if (handle)
            CloseServiceHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// Opens the local default database: both the machine and the database are nullptr. Callers pass 0
// to get a handle that holds no rights.
Handle openManager(DWORD access = SC_MANAGER_ALL_ACCESS)
{
    return Handle(OpenSCManagerW(nullptr, nullptr, access));
}

// Uses the name as both the service name and the display name, with own-process type, demand start
// and a quoted binary path. On failure it returns an empty Handle, so the caller can test it and
// then read GetLastError.
Handle create(void* manager, const wchar_t* name, const std::wstring& binaryPath = L"\"/bin/true\"")
{
    return Handle(CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
}

// Reads the manager's event log under the root and returns one entry per line, dropping empty
// pieces such as the one after the final newline. If the file cannot be opened, the list is empty,
// and the count check then fails.
QStringList eventLogLines(const ServiceManagerRoot& root)
{
    QFile log(root.file(QStringLiteral("ServiceManager/EventLog.txt")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

class ScmApi : public ::testing::Test
{
protected:
    // Gives each test the root the manager and its files live under; the tests reach files inside
    // it through root.file.
    ServiceManagerRoot root;
};

} // namespace

TEST_F(ScmApi, ManagerRefusesOtherMachinesDatabasesAndBadHandles)
{
    // Any machine name other than the local one (nullptr) is answered as an unreachable server.
    EXPECT_EQ(OpenSCManagerW(L"elsewhere", nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), RPC_S_SERVER_UNAVAILABLE);
    // Only the default database exists, so any other name is refused with
    // ERROR_DATABASE_DOES_NOT_EXIST.
    EXPECT_EQ(OpenSCManagerW(nullptr, L"ServicesFailed", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
    // The address of a local int is a pointer the API never handed out, so every call given it
    // must report ERROR_INVALID_HANDLE.
    int notAHandle = 0;
    EXPECT_FALSE(CloseServiceHandle(&notAHandle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A handle with no rights still opens. It is used below for lookups and for a create that must
    // be refused.
    const Handle manager = openManager(0);
    ASSERT_TRUE(manager);
    EXPECT_EQ(OpenServiceW(&notAHandle, L"x", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenServiceW(manager.get(), L"Missing", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    // Empty names and names holding a slash, a backslash or a newline are refused as invalid
    // names, not looked up as missing services.
    for (const wchar_t* name : {L"", L"a/b", L"a\\b", L"a\nb"}) {
        EXPECT_EQ(OpenServiceW(manager.get(), name, 0), nullptr);
        // The wide name is narrowed only so that a failure can print it.
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME) << talvon::narrowToUtf8(name);
    }
    // Without the right to create, the manager handle creates nothing.
    EXPECT_FALSE(create(manager.get(), L"Probe"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ScmApi, ServicesAreCreatedOnceCheckedByTheirRightsAndDeleted)
{
    const Handle manager = openManager();
    ASSERT_TRUE(create(manager.get(), L"Probe"));
    // A second create under the same name is refused.
    EXPECT_FALSE(create(manager.get(), L"Probe"));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);

    const Handle queryOnly(OpenServiceW(manager.get(), L"Probe", SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(queryOnly);
    SERVICE_STATUS status {};
    // The table's initializers run in order while it is built, so all six calls are made against a
    // handle that holds only SERVICE_QUERY_CONFIG.
    const struct {
        const char* call;
        BOOL result;
    } denied[] = {
        {"QueryServiceStatus", QueryServiceStatus(queryOnly.get(), &status)},
        {"StartServiceW", StartServiceW(queryOnly.get(), 0, nullptr)},
        {"ControlService stop", ControlService(queryOnly.get(), SERVICE_CONTROL_STOP, &status)},
        {"ControlService pause", ControlService(queryOnly.get(), SERVICE_CONTROL_PAUSE, &status)},
        {"ControlService 130", ControlService(queryOnly.get(), 130, &status)},
        {"DeleteService", DeleteService(queryOnly.get())},
    };
    for (const auto& d : denied) {
        EXPECT_FALSE(d.result) << d.call;
    }
    // Only the error of the last call in the table, DeleteService, is left to read here.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // A second handle to the same service, opened with every right, so its calls are refused only
    // for the service's state.
    const Handle service(OpenServiceW(manager.get(), L"Probe", SERVICE_ALL_ACCESS));
    ASSERT_TRUE(QueryServiceStatus(service.get(), &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // A newly created service is stopped, so a stop control reports ERROR_SERVICE_NOT_ACTIVE.
    EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    // ControlService refuses SERVICE_CONTROL_SHUTDOWN and codes above 255 as invalid parameters.
    EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_SHUTDOWN, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ControlService(service.get(), 256, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The delete takes effect at once: the name can no longer be opened, even while this handle is
    // still held.
    ASSERT_TRUE(DeleteService(service.get()));
    EXPECT_EQ(OpenServiceW(manager.get(), L"Probe", 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmApi, TheDatabaseOutlivesTheManager)
{
    {
        // The manager handle is closed at the end of this block, before the manager is shut down.
        const Handle manager = openManager();
        ASSERT_TRUE(create(manager.get(), L"Kept"));
    }
    ASSERT_TRUE(root.shutDownManager());
    // Opening again after the shutdown must find the service that the earlier manager stored.
    const Handle manager = openManager();
    EXPECT_TRUE(Handle(OpenServiceW(manager.get(), L"Kept", SERVICE_QUERY_CONFIG)));
}

TEST_F(ScmApi, CallersRacingToStartTheManagerAllReachOne)
{
    std::vector<std::thread> callers;
    // Uses ints rather than a vector<bool>, whose packed bits would make the threads' writes to
    // different elements race. Each int is its own object.
    std::vector<int> opened(6, 0);
    for (std::size_t i = 0; i < opened.size(); ++i)
        callers.emplace_back([&opened, i] { opened[i] = Handle(OpenSCManagerW(nullptr, nullptr, 0)) ? 1 : 0; });
    for (std::thread& caller : callers)
        caller.join();
    // All six racing opens succeeded. Each opened handle was closed as soon as its temporary
    // Handle was destroyed.
    EXPECT_EQ(opened, std::vector<int>(opened.size(), 1));
    // One manager holds the root: its lock names one process.
    QFile lock(root.file(QStringLiteral("ServiceManager/manager.lock")));
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    // The lock file holds one positive number, the id of the process that holds the root.
    EXPECT_GT(lock.readAll().trimmed().toInt(), 0);
}

TEST_F(ScmApi, StartingRunsTheStoredProgramWithoutAShell)
{
    // A program in a folder whose name has a blank and a quote; the manager must run exactly it.
    const QString folder = root.file(QStringLiteral("with space\"quote"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + QStringLiteral("/service");
    const QString marker = root.file(QStringLiteral("ran"));
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The marker path is put in single quotes so that the shell running the script reads it as one
    // word.
    script.write(("#!/bin/sh\ntouch '" + marker + "'\n").toUtf8());
    script.close();
    // Owner-only read, write and execute, so the manager can run the script directly.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const Handle manager = openManager();
    // quoteProgramPath makes a binary path that splits back into exactly this one path, blank and
    // quote included.
    const Handle service = create(manager.get(), L"Script",
        talvon::widenUtf8(talvon::scm::quoteProgramPath(program.toStdString())));
    ASSERT_TRUE(service);
    // It ends without connecting its dispatcher: the start fails as the process ended.
    EXPECT_FALSE(StartServiceW(service.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    // The marker proves the program really ran, even though the start itself reported failure.
    EXPECT_TRUE(QFile::exists(marker));

    // A binary path naming no file fails the start with ERROR_FILE_NOT_FOUND.
    const Handle missing = create(manager.get(), L"Missing", L"\"/no/such/program\"");
    EXPECT_FALSE(StartServiceW(missing.get(), 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(ScmApi, OutsideTheManagerTheDispatcherIsRefused)
{
    wchar_t name[] = L"Probe";
    // The dispatcher table ends with a null entry. This process was not started by the manager, so
    // there is no channel to connect to.
    const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandlerW(L"Probe", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    SERVICE_STATUS status {};
    int notAHandle = 0;
    // SetServiceStatus checks its handle before anything else, so a foreign pointer gives
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SetServiceStatus(&notAHandle, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Four threads each report 50 entries of 2000 characters at the same time. The log must hold
// exactly 200 lines, none of them torn or mixed.
TEST_F(ScmApi, EventLogEntriesFromManyWritersStayWholeLines)
{
    constexpr int writers = 4;
    constexpr int entriesEach = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([w] {
            // The source name is "Writer" followed by the thread index. That index is read back
            // from each line to know which letter its message must hold.
            HANDLE source = RegisterEventSourceW(nullptr, (L"Writer" + std::to_wstring(w)).c_str());
            const std::wstring message(2000, wchar_t(L'a' + w));
            LPCWSTR strings[] = {message.c_str()};
            unsigned char data[] = {0xde, 0xad};
            for (int i = 0; i < entriesEach; ++i)
                ReportEventW(source, EVENTLOG_WARNING_TYPE, 2, static_cast<DWORD>(i), nullptr, 1, 2, strings, data);
            DeregisterEventSource(source);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const QStringList lines = eventLogLines(root);
    ASSERT_EQ(lines.size(), writers * entriesEach);
    for (const QString& line : lines) {
        // Seven tab-separated fields: time, source, type, event id, category, strings and data.
        const QStringList fields = line.split(QLatin1Char('\t'));
        ASSERT_EQ(fields.size(), 7) << line.left(80).toStdString();
        // "Writer" has six characters, so mid(6) leaves the index; for example "Writer3" gives 3.
        const int writer = fields[1].mid(6).toInt();
        // Field 2 is the type, EVENTLOG_WARNING_TYPE, whose value is 2. Field 4 is the category,
        // also 2.
        EXPECT_EQ(fields[2], QStringLiteral("2"));
        EXPECT_EQ(fields[4], QStringLiteral("2"));
        EXPECT_EQ(fields[5], QString(2000, QLatin1Char('a' + writer)));
        // The two data bytes appear as four lowercase hex digits.
        EXPECT_EQ(fields[6], QStringLiteral("dead"));
    }
    int notASource = 0;
    // ReportEventW refuses a pointer that RegisterEventSourceW did not return.
    EXPECT_FALSE(ReportEventW(&notASource, 0, 0, 0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
