#pragma once
// POSIX ACLs as the kernel keeps them in the "system.posix_acl_*" extended attributes, for tests
// that check an earlier owner's grants are taken away.

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <sys/xattr.h>

// The owner, one named user, the owning group, the mask and others, all with every right, so that
// the named user may do all.
inline std::string aclNaming(uid_t user)
{
    struct Entry {
        std::uint16_t tag;
        std::uint16_t rights;
        std::uint32_t id;
    };
    const std::uint32_t version = 2;
    const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, user}, {0x04, 7, ~0u}, {0x10, 7, ~0u}, {0x20, 7, ~0u}};
    std::string value(reinterpret_cast<const char*>(&version), sizeof version);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return value;
}

// True unless the file (not followed if a link) surely has no such attribute: an error other
// than its absence counts as having it.
inline bool hasAcl(const std::string& path, const char* name)
{
    return lgetxattr(path.c_str(), name, nullptr, 0) >= 0 || errno != ENODATA;
}
