#include "app/daemon_launch.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app/options.h"
#include "app/start_up.h"
#include "base/path.h"
#include "base/status.h"
#include "config/config_file.h"
#include "config/json_write.h"
#include "config/metrics_settings.h"
#include "config/secrets.h"
#include "platform/password.h"
#include "platform/process.h"
#include "platform/ready_pipe.h"
#include "platform/spawn.h"
#include "platform/temp_file.h"

namespace pellaquin {
namespace {

constexpr std::string_view kHandOffPrefix = "pellaquin-";

// The background process reads the hand-off file, but reloads the file the
// launcher read: its name travels in the environment, outside the hand-off
// file and the argument list, which stay as they are.
constexpr const char* kConfigFileEnv = "PELLAQUIN_CONFIG_FILE";

// How long the launcher waits for the background process to take its
// configuration: reading and removing a file takes a moment even on a loaded
// machine, and a launcher must not seem to hang.
constexpr std::chrono::seconds kStartWait{5};

void warnUnremoved(const std::string& path, const Error& err) {
  WarnError(err, "Failed to delete temporary configuration file %s.", {path});
}

// The launcher's clean-up of a failed launch. The file belongs to the target
// user, or still to the launcher when giving it away failed; one already
// gone was taken by the background process before it failed.
void removeHandOffFile(const std::string& path, const LaunchTarget& target) {
  Error err = DeleteTempFiles(path, target.Ids.Uid);
  if (!err.NotExist()) warnUnremoved(path, err);
}

// The hand-off file would carry a replacement for bytes that are not UTF-8,
// and the background process could not open the key: refused before anything
// starts. Only a typed pass phrase can hold such bytes (the file is JSON).
void refuseUnencodablePassphrases() {
  ForEachKeyPair(globalConfig, [](const CertKeyPair& pair) {
    if (!EncodesAsIs(pair.Passphrase)) {
      Abort(kExitBadContent,
            "The pass phrase of private key file %s is not valid UTF-8 and cannot be handed to the daemon process.",
            {pair.KeyFile});
    }
  });
}

// The absolute, cleaned path of the running executable, found from the
// invocation name as a command is found.
Result<std::string> executablePath() {
  if (!invocationName) return Fail(Error("no program name in the argument vector"));
  const auto found = LookPath(*invocationName, RelativeEntries::Reject);
  if (!found) return Fail(found.error());
  return path::Abs(*found);
}

bool belowPort1024(std::int64_t port) { return port > 0 && port < 1024; }

// Ports below 1024 need a privilege the configured user may not have: a
// tunnel's, and the metrics listener's.
bool listensBelow1024() {
  const auto metrics = globalConfig.Metrics.Value ? ParseMetricsAddress(*globalConfig.Metrics.Value) : std::nullopt;
  return (metrics && belowPort1024(metrics->Port)) ||
         std::ranges::any_of(ItemsOf(globalConfig.Tunnels),
                             [](const Tunnel& tunnel) { return belowPort1024(tunnel.Listen.Port); });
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

void launchBackground(LaunchTarget& target) {
  refuseUnencodablePassphrases();
  const TempFile handOff = CreateTempByData(target.Snapshot, 0600, target.Ids.Uid, target.Ids.Gid, kHandOffPrefix);
  ClearSecret(target.Snapshot);
  if (handOff.Err) {
    if (!handOff.Path.empty()) removeHandOffFile(handOff.Path, target);
    Abort(kExitSystem, handOff.Err, "Failed to create temporary file.");
  }

  const auto executable = executablePath();
  if (!executable) {
    removeHandOffFile(handOff.Path, target);
    Abort(kExitSystem, executable.error(), "Failed to fetch pellaquin exectable path.");
  }

  std::vector<std::string> argv{*executable, "--daemon", "--config", handOff.Path};
  if (monoOutput) argv.emplace_back("--mono");
  if (showPid) argv.emplace_back("--show-pid");

  if (const auto source = path::Abs(configFile)) ::setenv(kConfigFileEnv, source->c_str(), 1);
  auto ready = ReadyPipe::Open();
  ProcAttr attr = buildProcAttr(target.Ids.Uid, target.Ids.Gid);
  attr.KeepBindService = listensBelow1024() && ::geteuid() == 0 && target.Ids.Uid != 0;
  const Result<pid_t> started =
      ready ? StartProcess(*executable, argv, attr, ready->ChildEnd()) : Result<pid_t>(Fail(ready.error()));
  if (!started) {
    removeHandOffFile(handOff.Path, target);
    Abort(kExitSystem, started.error(), "Failed to start daemon process.");
  }
  WipeSecrets(globalConfig);

  if (Error err = ready->Await(*started, kStartWait)) {
    removeHandOffFile(handOff.Path, target);
    Abort(kExitSystem, err, "The daemon process did not start.");
  }
}

void enterBackground() {
  if (configPath.empty()) Abort(kExitMisuse, "The %s option is required.", {"--config"});
  warnUnremoved(configPath, DeleteTempFiles(configPath));
  if (const char* source = std::getenv(kConfigFileEnv)) {
    configFile = source;
    ::unsetenv(kConfigFileEnv);
  }
  // Only now may the launcher report success: the file is read and gone.
  SendReady();
}

}  // namespace pellaquin
