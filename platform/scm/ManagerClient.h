#pragma once
// The callers' side of the manager's socket: one connection per request, the manager started
// when none serves this root.

#include "ScmWire.h"

#include <string>

namespace talvon::scm {

// The program beside the calling module (this library or the tool) that is the manager.
constexpr const char* managerProgramName = "talvon-scm";

// Connects to the manager, starting it when startWhenMissing and none runs; -1 on failure with
// the Windows error code in error.
int connectToManager(bool startWhenMissing, unsigned& error);

// Sends one request and reads its reply ("OK" and values). False with the error code when the
// manager cannot be reached or answers "ERR code".
bool askManager(const Fields& request, Fields& reply, unsigned& error);

} // namespace talvon::scm
