/*
 * Tests how ServiceAccount::resolve maps an account name to a local user. An empty name and
 * LocalSystem under any domain mean the manager's own user. root, in plain, ".\" or this-host
 * form, is user 0 and is honoured only when the manager runs as root. Any other domain prefix is
 * looked up as a whole name.
 */
#include "ServiceAccount.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "ServiceManagerTypes.h"

using talvon::scm::ServiceAccount;

namespace {

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name always
// ends in a NUL even if it is cut short.
std::string thisHost()
{
    char name[256] {};
    gethostname(name, sizeof name - 1);
    return name;
}

} // namespace

TEST(ServiceAccount, NoneAndLocalSystemAreTheManagersOwnUser)
{
    // The domain in front of LocalSystem is not checked: "ANYWHERE" resolves like ".".
    for (const std::string account : {"", ".\\LocalSystem", "ANYWHERE\\LocalSystem"}) {
        ServiceAccount resolved;
        unsigned error = 0;
        ASSERT_TRUE(resolved.resolve(account, error)) << account;
        EXPECT_EQ(resolved.user(), getuid()) << account;
        EXPECT_TRUE(resolved.isManagersUser()) << account;
    }
}

TEST(ServiceAccount, LocalNamesInEveryFormAreTheSameUser)
{
    // root is user 0 everywhere; a manager that is not root may not become it.
    for (const std::string& account : std::vector<std::string> {"root", ".\\root", thisHost() + "\\root"}) {
        ServiceAccount resolved;
        unsigned error = 0;
        const bool honoured = resolved.resolve(account, error);
        // The account is honoured only when the test itself runs as user 0.
        EXPECT_EQ(honoured, getuid() == 0) << account;
        if (honoured) {
            EXPECT_EQ(resolved.user(), 0u) << account;
            EXPECT_EQ(resolved.userName(), "root") << account;
        } else {
            EXPECT_EQ(error, ERROR_PRIVILEGE_NOT_HELD) << account;
        }
    }
}

TEST(ServiceAccount, AnotherDomainIsLookedUpWhole)
{
    ServiceAccount resolved;
    unsigned error = 0;
    // "ELSEWHERE\root" is not the local root: no user of that whole name exists here.
    EXPECT_FALSE(resolved.resolve("ELSEWHERE\\root", error));
    // A name with no matching local user gives ERROR_INVALID_SERVICE_ACCOUNT, not a privilege
    // error.
    EXPECT_EQ(error, ERROR_INVALID_SERVICE_ACCOUNT);
}
