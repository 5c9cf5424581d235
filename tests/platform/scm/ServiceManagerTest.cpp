/*
 * Tests ServiceManager without a separate process. ManagerPeer joins a socket pair to
 * manager.serve running on its own thread under a chosen peer user, and ask sends one request and
 * waits for its reply. Requests are field lists led by a verb (HELLO, CREATE, START, CONFIG,
 * QUERY, OPEN, CONTROL, DISPATCH). Replies are OK, with key/value pairs after it for QUERY, or ERR
 * with a Win32 error code. ServiceDatabase is also tested on its own, for save and load and for
 * refusing a link in place of its file.
 */
#include "ScmPlaces.h"
#include "ServiceDatabase.h"
#include "ServiceManager.h"
#include "ServiceManagerRoot.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ProcessApi.h"
#include "ServiceManagerTypes.h"

using namespace talvon::scm;

namespace {

// A manager in this process, served over a socket pair as if by a peer of the given user.
class ManagerPeer
{
public:
    // The server thread keeps a reference to manager, so the manager must be declared before the
    // peer and outlive it.
    ManagerPeer(ServiceManager& manager, uid_t user)
    {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client = std::make_unique<LineChannel>(ends[0]);
        server = std::thread([&manager, user, end = ends[1]] {
            LineChannel channel(end);
            manager.serve(channel, user);
        });
    }
    ~ManagerPeer()
    {
        // Shutting the client end down ends the stream that serve reads on the other end, so serve
        // returns and join can finish.
        shutdown(client->descriptor(), SHUT_RDWR);
        server.join();
    }

    Fields ask(const Fields& request)
    {
        Fields reply;
        EXPECT_TRUE(client->writeFields(request));
        // Waits for the reply with a limit of 20000 passed to readFields.
        EXPECT_TRUE(client->readFields(reply, 20000));
        return reply;
    }

private:
    std::unique_ptr<LineChannel> client;
    std::thread server;
};

// Fields after the name and display name: type 16 (SERVICE_WIN32_OWN_PROCESS), start 3 (demand),
// error control 1 (normal), binary path and an empty account.
const Fields createProbe {"CREATE", "Probe", "Probe", "16", "3", "1", "\"/bin/true\"", ""};

} // namespace

TEST(ServiceManager, PeersOfAnotherUserAreDenied)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    ManagerPeer stranger(manager, getuid() + 1000);
    // A peer whose user is not the manager's is refused even a HELLO, on the same manager that
    // answers its owner.
    EXPECT_EQ(stranger.ask({"HELLO"}), Fields({"ERR", std::to_string(ERROR_ACCESS_DENIED)}));
    ManagerPeer owner(manager, getuid());
    EXPECT_EQ(owner.ask({"HELLO"}), Fields({"OK"}));
}

TEST(ServiceManager, AServiceAnotherUserInstalledIsNeverRun)
{
    ServiceManagerRoot root;
    const std::string folder = managerFolder();
    ServiceDatabase database(folder);
    ServiceConfig config;
    config.serviceType = SERVICE_WIN32_OWN_PROCESS;
    config.startType = SERVICE_DEMAND_START;
    config.binaryPath = "\"/bin/true\"";
    // The installer recorded on disk is another user, so the manager refuses to start the service
    // even for its owner.
    config.installer = getuid() + 1000;
    database.put("Foreign", config);
    ASSERT_TRUE(database.save());

    ServiceManager manager(folder);
    ManagerPeer owner(manager, getuid());
    EXPECT_EQ(owner.ask({"START", "Foreign"}), Fields({"ERR", std::to_string(ERROR_ACCESS_DENIED)}));
}

TEST(ServiceManager, RequestsAreCheckedBeforeTheyNameAnything)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    ManagerPeer owner(manager, getuid());
    const std::string invalidName = std::to_string(ERROR_INVALID_NAME);
    // Each bad name is refused as ERROR_INVALID_NAME for both CREATE and START, before any lookup
    // could answer ERROR_SERVICE_DOES_NOT_EXIST.
    for (const std::string& name : std::vector<std::string> {"../x", "a\\b", "a\x01", "", std::string(257, 'n')}) {
        EXPECT_EQ(owner.ask({"CREATE", name, name, "16", "3", "1", "\"/bin/true\"", ""}), Fields({"ERR", invalidName}))
            << name;
        EXPECT_EQ(owner.ask({"START", name}), Fields({"ERR", invalidName})) << name;
    }
    // An empty binary path is an invalid parameter.
    EXPECT_EQ(owner.ask({"CREATE", "Probe", "Probe", "16", "3", "1", "", ""}),
        Fields({"ERR", std::to_string(ERROR_INVALID_PARAMETER)}));
    EXPECT_EQ(owner.ask(createProbe), Fields({"OK"}));
    // An unknown control, config key or verb each gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(owner.ask({"CONTROL", "Probe", "x"}), Fields({"ERR", std::to_string(ERROR_INVALID_PARAMETER)}));
    EXPECT_EQ(owner.ask({"CONFIG", "Probe", "colour", "red"}), Fields({"ERR", std::to_string(ERROR_INVALID_PARAMETER)}));
    EXPECT_EQ(owner.ask({"NONSENSE", "Probe"}), Fields({"ERR", std::to_string(ERROR_INVALID_PARAMETER)}));
}

// The start mode changes alone (to automatic or on demand), on disk, and the rest stays as installed.
TEST(ServiceManager, StartModeChangesAloneAndIsKept)
{
    ServiceManagerRoot root;
    // Reply pairs start at index 1, after "OK". A missing key returns "missing", so the comparison
    // fails visibly.
    const auto field = [](const Fields& reply, const std::string& key) {
        for (std::size_t i = 1; i + 1 < reply.size(); i += 2) {
            if (reply[i] == key)
                return reply[i + 1];
        }
        return std::string("missing");
    };
    {
        ServiceManager manager(managerFolder());
        ManagerPeer owner(manager, getuid());
        ASSERT_EQ(owner.ask(createProbe), Fields({"OK"}));
        ASSERT_EQ(owner.ask({"CONFIG", "Probe", "description", "The probe"}), Fields({"OK"}));
        // Only 2 (automatic) and 3 (demand) are accepted. 4, 0, words and an empty value are
        // refused.
        for (const std::string& refused : {"4", "0", "auto", ""})
            EXPECT_EQ(owner.ask({"CONFIG", "Probe", "start", refused}), Fields({"ERR", std::to_string(ERROR_INVALID_PARAMETER)}));
        EXPECT_EQ(owner.ask({"CONFIG", "Probe", "start", "2"}), Fields({"OK"}));
    }
    // A new manager on the same folder sees only what the first one saved.
    ServiceManager restarted(managerFolder());
    ManagerPeer owner(restarted, getuid());
    const Fields query = owner.ask({"QUERY", "Probe"});
    EXPECT_EQ(field(query, "start"), "2");
    EXPECT_EQ(field(query, "description"), "The probe");
    EXPECT_EQ(field(query, "binary-path"), "\"/bin/true\"");
    // State 1 is SERVICE_STOPPED: the service was never started.
    EXPECT_EQ(field(query, "state"), "1");
}

TEST(ServiceManager, NoPeerOfTheSocketMayDispatch)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    // Only over the channel the manager hands a service's process at its start.
    for (const Fields& request : {Fields {"DISPATCH"}, Fields {"DISPATCH", "0123456789abcdef"}}) {
        ManagerPeer impostor(manager, getuid());
        EXPECT_EQ(impostor.ask(request), Fields({"ERR", std::to_string(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)}));
    }
}

TEST(ServiceDatabase, KeepsEveryFieldAcrossASaveAndLoad)
{
    ServiceManagerRoot root;
    const std::string folder = managerFolder();
    // Type 0x110 is own process (0x10) with the interactive flag (0x100). The description holds a
    // tab and a newline to test escaping.
    ServiceConfig config {"Display name", 0x110, 2, 1, "\"/opt/with space/prog\" -x", ".\\user", "A\tdescription\n", true,
        4321, {"A=1", "B=two words", "C="}, true};
    {
        ServiceDatabase database(folder);
        database.put("One", config);
        // A default config counts toward the two services loaded back.
        database.put("Two", ServiceConfig {});
        ASSERT_TRUE(database.save());
    }
    ServiceDatabase loaded(folder);
    loaded.load();
    ASSERT_EQ(loaded.services().size(), 2u);
    const ServiceConfig* one = loaded.find("One");
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->displayName, config.displayName);
    EXPECT_EQ(one->serviceType, config.serviceType);
    EXPECT_EQ(one->startType, config.startType);
    EXPECT_EQ(one->binaryPath, config.binaryPath);
    EXPECT_EQ(one->account, config.account);
    EXPECT_EQ(one->description, config.description);
    EXPECT_TRUE(one->delayedAutoStart);
    EXPECT_EQ(one->installer, 4321u);
    EXPECT_EQ(one->environment, config.environment);
    EXPECT_TRUE(one->markedForDelete);
}

// A link in place of the database is neither read nor written through: a save replaces the link.
TEST(ServiceDatabase, ALinkInPlaceOfTheFileIsNeverFollowed)
{
    ServiceManagerRoot root;
    const std::string folder = managerFolder();
    const std::string target = root.file("elsewhere").toStdString();
    // A valid database record, so an empty load shows that the link was not read rather than that
    // the record was bad.
    const std::string planted = encodeLine({"Planted", "P", "16", "3", "1", "\"/bin/true\"", "", "", "0", "0"}) + "\n";
    {
        std::ofstream file(target);
        file << planted;
    }
    ASSERT_EQ(symlink(target.c_str(), (folder + "/services.db").c_str()), 0);
    ServiceDatabase database(folder);
    database.load();
    // Nothing is loaded through the link.
    EXPECT_TRUE(database.services().empty());
    database.put("One", ServiceConfig {});
    ASSERT_TRUE(database.save());
    std::ifstream file(target);
    // The link's target is left exactly as it was planted.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), planted);
    struct stat info {};
    ASSERT_EQ(lstat((folder + "/services.db").c_str(), &info), 0);
    // lstat shows that services.db is now a regular file, so the save replaced the link instead of
    // writing through it.
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(ServiceManager, AnAccountThatCannotBeHonouredIsRefusedAndNothingIsInstalled)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    ManagerPeer owner(manager, getuid());
    const auto create = [&owner](const std::string& account) {
        return owner.ask({"CREATE", "Probe", "Probe", "16", "3", "1", "\"/bin/true\"", account});
    };
    const Fields noSuchAccount {"ERR", std::to_string(ERROR_INVALID_SERVICE_ACCOUNT)};
    // An unknown user is refused the same way under "." and under another domain.
    EXPECT_EQ(create(".\\no-such-user-of-talvon"), noSuchAccount);
    EXPECT_EQ(create("ELSEWHERE\\no-such-user-of-talvon"), noSuchAccount);
    // Another user only for a manager that runs as root (as root, nobody is another user; else root is).
    const Fields asAnother = getuid() == 0 ? Fields {"OK"} : Fields {"ERR", std::to_string(ERROR_PRIVILEGE_NOT_HELD)};
    EXPECT_EQ(create(getuid() == 0 ? ".\\nobody" : ".\\root"), asAnother);
    if (getuid() != 0) {
        // The refused create left nothing behind, so QUERY finds no service.
        EXPECT_EQ(owner.ask({"QUERY", "Probe"}), Fields({"ERR", std::to_string(ERROR_SERVICE_DOES_NOT_EXIST)}));
    }
}

TEST(ServiceManager, TheEnvironmentMayNameAnyVariableButTheManagersOwn)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    ManagerPeer owner(manager, getuid());
    EXPECT_EQ(owner.ask(createProbe), Fields({"OK"}));
    const Fields invalid {"ERR", std::to_string(ERROR_INVALID_PARAMETER)};
    // The whole CONFIG is refused when any one entry lacks '=', has an empty name or names one of
    // the manager's own variables, even though A=1 is valid.
    for (const std::string entry : {"NOEQUALS", "=value", "TALVON_ROOT=/x", "TALVON_SCM_CHANNEL=4"})
        EXPECT_EQ(owner.ask({"CONFIG", "Probe", "environment", encodeLine({"A=1", entry})}), invalid) << entry;
    EXPECT_EQ(owner.ask({"CONFIG", "Probe", "environment", encodeLine({"A=1", "B=with blank"})}), Fields({"OK"}));
    const Fields query = owner.ask({"QUERY", "Probe"});
    const auto at = std::find(query.begin(), query.end(), "environment");
    ASSERT_NE(at, query.end());
    // QUERY returns the environment as one encoded field, which decodes back to the entries as
    // stored.
    EXPECT_EQ(decodeLine(*(at + 1)), Fields({"A=1", "B=with blank"}));
}

// A service's log is a file named after it: a name too long for that is refused when it is created.
TEST(ServiceManager, NamesTooLongForTheLogFileAreRefusedAtCreate)
{
    ServiceManagerRoot root;
    ServiceManager manager(managerFolder());
    ManagerPeer owner(manager, getuid());
    std::string accented;
    for (int i = 0; i < 200; ++i)
        accented += "\xC3\xA9";
    // 252 and 253 ASCII bytes are refused, and so is the 400-byte accented name, whose 200
    // characters are two bytes each: the limit counts bytes.
    for (const std::string& name : {std::string(252, 'n'), std::string(253, 'n'), accented}) {
        EXPECT_EQ(owner.ask({"CREATE", name, name, "16", "3", "1", "\"/bin/true\"", ""}),
            Fields({"ERR", std::to_string(ERROR_INVALID_NAME)})) << name.size();
        // OPEN after the refusal confirms that nothing was created.
        EXPECT_EQ(owner.ask({"OPEN", name}), Fields({"ERR", std::to_string(ERROR_SERVICE_DOES_NOT_EXIST)}));
    }
    // 251 bytes is the longest name accepted, below the 256 that validServiceName allows.
    const std::string longest(251, 'n');
    EXPECT_EQ(owner.ask({"CREATE", longest, longest, "16", "3", "1", "\"/bin/true\"", ""}), Fields({"OK"}));
}
