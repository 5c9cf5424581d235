#pragma once
// What an account that owns a folder may plant under a name there, and a file outside the folder
// that nothing may change through it: its contents, mode and owner are checked afterwards.

#include <string>
#include <sys/types.h>
#include <vector>

class PlantedTarget
{
public:
    enum class Kind { SymbolicLink, HardLink, Fifo, OtherUsersFile };
    struct Case {
        const char* what;
        Kind kind;
    };
    // Every kind, for a table of cases.
    static const std::vector<Case>& cases();
    // The tests run as root, so a file can be handed to this account.
    static constexpr uid_t otherUser = 65534;

    // The target is the file at path (made with known contents, mode 0600, this user's).
    explicit PlantedTarget(std::string path);

    // Puts kind at path: a link or hard link to the target, a FIFO, or a file of another user;
    // false when it cannot be made.
    bool plant(Kind kind, const std::string& path) const;
    // Empty when the target is as it was made; what changed otherwise.
    std::string changes() const;
    const std::string& path() const { return target; }

private:
    std::string target;
};
