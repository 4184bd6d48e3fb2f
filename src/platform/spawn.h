#pragma once

#include <sys/types.h>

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
};

// The credential for the user and group. Only a launcher with an effective
// user ID of 0 may change supplementary groups; it sets them to the group alone.
ProcAttr buildProcAttr(std::uint32_t uid, std::uint32_t gid);

// Starts the executable (an absolute path) with the arguments (argv[0]
// included) and the credential, without waiting for it. The new process gets
// the standard descriptors 0, 1 and 2 and no other, the same working
// directory and environment, and stays in this process group. A failure to
// take on the credential or to run the executable is returned here
// ("fork/exec PATH: reason", with its errno).
// Must be called while the process has a single thread.
Result<pid_t> StartProcess(const std::string& path, const std::vector<std::string>& argv, const ProcAttr& attr);

}  // namespace pellaquin
