#pragma once
// Where a target writes the files it reads back for every input: memory when the machine has it,
// as a disk's journal costs more than the parser under test.
#include <cstdlib>
#include <string>
#include <unistd.h>

inline std::string fuzzScratchFolder()
{
    if (access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    const char* temporary = std::getenv("TMPDIR");
    return temporary && *temporary ? temporary : "/tmp";
}
