#include "app/daemon_launch.h"

#include <vector>

#include "app/options.h"
#include "base/path.h"
#include "base/status.h"
#include "config/config_file.h"
#include "config/json_write.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/temp_file.h"

namespace pellaquin {
namespace {

void deleteHandOffFile(const std::string& path) {
  CheckError(DeleteTempFiles(path), false, -1, monoOutput, "Failed to delete temporary configuration file %s.", {path});
}

// The absolute, cleaned path of the running executable, found from the
// invocation name as a command is found.
Result<std::string> executablePath() {
  if (!invocationName) return Fail(Error("no program name in the argument vector"));
  const auto found = LookPath(*invocationName, RelativeEntries::Reject);
  if (!found) return Fail(found.error());
  return path::Abs(*found);
}

}  // namespace

LaunchTarget resolveTarget() {
  if (globalConfig.User.empty()) {
    const auto name = CurrentUserName();
    if (!name) Abort(kExitSystem, name.error(), "Failed to get current user.");
    globalConfig.User = *name;
  }
  const auto ids = GetUserIds(globalConfig.User, globalConfig.Group);
  if (!ids) Abort(kExitSystem, ids.error(), "Failed to get user %s information.", {globalConfig.User});
  auto snapshot = EncodeJson(globalConfig, 1);
  if (!snapshot) Abort(kExitSystem, snapshot.error(), "Failed to convert configuration.");
  return {*ids, std::move(*snapshot)};
}

void launchBackground(const LaunchTarget& target) {
  const TempFile handOff = CreateTempByData(target.Snapshot, 0600, target.Ids.Uid, target.Ids.Gid, "pellaquin-");
  if (handOff.Err) {
    if (!handOff.Path.empty()) deleteHandOffFile(handOff.Path);
    Abort(kExitSystem, handOff.Err, "Failed to create temporary file.");
  }

  const auto executable = executablePath();
  if (!executable) {
    deleteHandOffFile(handOff.Path);
    Abort(kExitSystem, executable.error(), "Failed to fetch pellaquin exectable path.");
  }

  std::vector<std::string> argv{*executable, "--daemon", "--config", handOff.Path};
  if (monoOutput) argv.emplace_back("--mono");
  if (showPid) argv.emplace_back("--show-pid");

  const auto started = StartProcess(*executable, argv, buildProcAttr(target.Ids.Uid, target.Ids.Gid));
  if (!started) {
    deleteHandOffFile(handOff.Path);
    Abort(kExitSystem, started.error(), "Failed to start daemon process.");
  }
}

void enterBackground() {
  if (configPath.empty()) Abort(kExitMisuse, "The %s option is required.", {"--config"});
  deleteHandOffFile(configPath);
}

}  // namespace pellaquin
