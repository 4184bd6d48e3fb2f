#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellaquin {

// The credential a started process takes on before its executable runs.
struct ProcAttr {
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  // The supplementary group list to set; absent leaves the inherited list.
  std::optional<std::vector<gid_t>> Groups;
  // Keep the one privilege of binding ports below 1024 through the change of
  // user, as an ambient capability (Linux): the process may then listen
  // there at start and on every reload, and can do nothing else a
  // privileged user could. Ignored where the system has no such thing.
  bool KeepBindService = false;
};

// The credential for the user and group. Only a launcher with an effective
// user ID of 0 may change supplementary groups; it sets them to the group alone.
ProcAttr buildProcAttr(std::uint32_t uid, std::uint32_t gid);

// A pipe whose ends close on exec and lie above the standard descriptors
// (when this process was started with one of those closed, an end could
// otherwise land there and be handed on as standard input or output): the
// read end first. Errors read "pipe: reason".
Result<std::array<int, 2>> OpenPipe();

// A descriptor handed to the started process beside the standard three. Its
// number reaches the process as the environment entry NAME=NUMBER, so that a
// process started another way never mistakes an inherited descriptor for it.
struct HandedFd {
  int Fd = -1;
  std::string EnvName;
};

// Starts the executable (an absolute path) with the arguments (argv[0]
// included) and the credential, without waiting for it. The new process gets
// the standard descriptors 0, 1 and 2 and, when given, the handed one, and
// no other; the same working directory and environment (plus the handed
// descriptor's entry). It leads a session of its own, so the launcher's
// controlling terminal is not its own and a hang-up there does not reach it.
// A failure to take on the credential or to run the executable is returned
// here ("fork/exec PATH: reason", with its errno).
// Must be called while the process has a single thread.
Result<pid_t> StartProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr,
                           const std::optional<HandedFd>& handed = std::nullopt);

}  // namespace pellaquin
