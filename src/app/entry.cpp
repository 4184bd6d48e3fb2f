#include "app/entry.h"

#include <unistd.h>

#include "app/build_number.h"
#include "app/daemon_launch.h"
#include "app/options.h"
#include "app/screens.h"
#include "app/start_up.h"
#include "base/status.h"
#include "config/access_log_settings.h"
#include "config/config_file.h"
#include "config/display.h"
#include "config/settings_check.h"
#include "config/unix_address.h"
#include "platform/limits.h"
#include "platform/password.h"
#include "platform/process.h"
#include "tls/cert_material.h"
#include "tunnel/control/run_tunnels.h"
#include "tunnel/control/tunnel_check.h"

namespace pellaquin {
namespace {

// Only one of these modes may be asked for at a time.
void checkExclusiveModes(const Options& options) {
  const int modes = options.foreground + options.daemon + options.showcfg + options.help + options.version;
  if (options.check && modes > 0) {
    Abort(kExitMisuse, "Option --check cannot be combined with --foreground, --daemon, --showcfg, --help, or --version.");
  }
  if (modes > 1) {
    Abort(kExitMisuse, "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }
}

// Runs the tunnels of the configuration as read (and loaded); never returns.
[[noreturn]] void runDaemon() {
  RunTunnels(globalConfig, {configFile, showPid, monoOutput, std::string(kVersion), buildNumber});
}

// Checks run before anything is loaded or started, in either mode.
void checkSettings() { CheckSettings(globalConfig); }

[[noreturn]] void finish() {
  WriteStdout("\n");
  ::_exit(kExitOk);
}

// The check ends where a foreground start would begin to listen.
[[noreturn]] void checkTunnels(LaunchTarget& target) {
  ClearSecret(target.Snapshot);
  CheckTunnels(globalConfig);
  Success("Configuration checked successfully.");
  finish();
}

}  // namespace

void Main(int argc, char** argv) {
  if (argc > 0) invocationName = argv[0];
  IgnoreBrokenPipes();
  RaiseFileLimit();

  GetBuild(kEntryRevision);
  const Options options = ParseCommandLine(argc, argv);
  monoOutput = options.mono;
  configPath = options.config;
  showPid = options.showPid;
  checkExclusiveModes(options);
  for (std::string_view revision : kOtherRevisions) GetBuild(revision);

  if (!options.daemon) showVersion();
  WriteStdout("\n");
  if (options.version) finish();
  if (options.help) {
    showUsage();
    finish();
  }

  // From here on the process holds pass phrases, and later key texts.
  ProtectMemory();
  configFile = readConfig(configPath, invocationName, globalConfig);
  if (options.showcfg) {
    showConfig(configFile, {options.mono, options.passphrase});
    finish();
  }
  if (options.daemon) {
    enterBackground();
    checkSettings();
    runDaemon();
  }
  checkSettings();
  ResolveAddresses(globalConfig, configFile);
  loadFiles(globalConfig, configFile);
  // The background process reads the hand-off file, not the configuration file.
  ResolveAccessLogName(globalConfig.AccessLog, configFile);
  LaunchTarget target = resolveTarget();
  if (options.check) checkTunnels(target);
  if (options.foreground) {
    ClearSecret(target.Snapshot);
    runDaemon();
  }
  launchBackground(target);
  finish();
}

}  // namespace pellaquin
