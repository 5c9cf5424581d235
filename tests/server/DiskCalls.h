#pragma once
// The disk calls of this test program, seen and steered: the program defines write, fdatasync,
// fsync and renameat itself, ahead of the C library, so that a test can record their order, hold
// the writes to a file as a slow disk would, or make a call fail as a broken disk would.

#include <string>
#include <vector>

namespace diskcalls {

struct Call {
    std::string operation; // "write", "fdatasync", "fsync" or "rename"
    std::string path;      // the file's or folder's path; a rename's new path
};

// Ends every recording, hold and failure.
void reset();

// Records every call from now on, and clears the record.
void startRecording();
std::vector<Call> recorded();

// Writes to files whose path ends with suffix wait until release(); heldWrites() counts the
// writes that came to them, waiting or not.
void holdWrites(const std::string& suffix);
void release();
int heldWrites();
// True once a write waits, within ten seconds.
bool waitForHeldWrite();

// Calls of the operation on paths that hold pathPart fail with the error code, after the first
// passFirst of them; an empty operation ends it.
void failCalls(const std::string& operation, const std::string& pathPart, int code, int passFirst = 0);

} // namespace diskcalls
