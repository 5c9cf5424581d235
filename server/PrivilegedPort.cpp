#include "PrivilegedPort.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr unsigned bindIndex = CAP_TO_INDEX(CAP_NET_BIND_SERVICE);
constexpr unsigned bindMask = CAP_TO_MASK(CAP_NET_BIND_SERVICE);

// Leaves this thread the right to bind low ports at most, in force or not; nothing inheritable.
bool setBindRight(bool permitted, bool inForce)
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    data[bindIndex].permitted = permitted ? bindMask : 0;
    data[bindIndex].effective = permitted && inForce ? bindMask : 0;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace

int PrivilegedPort::installedFrom(const QStringList& arguments)
{
    bool number = false;
    const int port = arguments.size() > 2 && arguments.at(1) == QLatin1String(option) ? arguments.at(2).toInt(&number) : 0;
    return number && port >= 1 && port < firstUnprivilegedPort ? port : defaultPort;
}

QStringList PrivilegedPort::installArguments(int port)
{
    // Only a low port other than the usual one needs a record, so that most installs keep the
    // plain command line.
    if (port == defaultPort || port >= firstUnprivilegedPort)
        return {};
    return {QLatin1String(option), QString::number(port)};
}

PrivilegedPort::PrivilegedPort(int port)
    : installedPort(port)
{
    // Root keeps what it has: the rule is for the account root starts the service under.
    if (geteuid() == 0)
        return;
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    held = syscall(SYS_capget, &header, data) == 0 && (data[bindIndex].permitted & bindMask) != 0;
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    setBindRight(held, false);
}

QString PrivilegedPort::refusal(int port) const
{
    if (port >= firstUnprivilegedPort || port == installedPort || geteuid() == 0)
        return {};
    return QStringLiteral("port %1 is below %2 and the service was installed for port %3")
        .arg(port)
        .arg(firstUnprivilegedPort)
        .arg(installedPort);
}

bool PrivilegedPort::beginBinding(int port) const
{
    return held && port == installedPort && port < firstUnprivilegedPort && setBindRight(true, true);
}

void PrivilegedPort::endBinding() const
{
    setBindRight(true, false);
}
