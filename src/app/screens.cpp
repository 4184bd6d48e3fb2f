/*
 * Builds and prints the banner and the usage screen from fixed text and terminal colour codes.
 * showUsage makes the coloured option names once and uses them both in the five synopsis lines and
 * in the descriptions below them. The banner has a plain form too, chosen by monoOutput, so that
 * has to be set before showVersion runs. The usage screen depends on invocationName in the same
 * way, to name the directory of the executable.
 */
#include "app/screens.h"

#include "app/build_number.h"
#include "app/start_up.h"
#include "base/format.h"
#include "base/status.h"
#include "platform/locations.h"

namespace pellaquin {
namespace {

// The closing reset also ends the bold that each synopsis line opens, so the options after the
// name are not bold.
constexpr std::string_view kProgramName = "\033[0;34;1mpellaquin\033[0m";

// Where the configuration is looked for; the directory is shown as it is,
// never read as a format.
std::string configParagraph() {
  std::string execLine;
  // Without a known directory the line still names the file, with the place given in words instead
  // of a path.
  if (const auto dir = ExecDir(invocationName)) {
    execLine = "      - \033[38;5;27m" + *dir + "/pellaquin.json\033[0m\n        (directory where the command is located)\n";
  } else {
    execLine = "      - \033[38;5;27mpellaquin.json\033[0m in the directory where the command is located\n";
  }
  return "     Specify a configuration file. By default, it uses the following files in order:\n" + execLine +
         "      - \033[38;5;27m~/pellaquin.json\033[0m\n" + "      - \033[38;5;27m/etc/pellaquin/config.json\033[0m\n\n";
}

// Only the option text passes through Format. The description can hold a directory name, and a
// percent sign in it would otherwise be taken for a verb.
void describe(const std::string& optionText, std::string_view description) {
  WriteStdout(Format("   %s\n", {optionText}));
  WriteStdout(description);
}

}  // namespace

// option("--config", "CONFIG_FILE") shows as --config=<CONFIG_FILE>, and option("--mono") as
// --mono. Each coloured piece resets the colour after itself, so the result can be placed inside
// other text.
std::string option(std::string_view name, std::string_view valueName) {
  std::string text = "\033[31m" + std::string(name) + "\033[0m";
  if (!valueName.empty()) text += "\033[38;5;28m=\033[0m<\033[35m" + std::string(valueName) + "\033[0m>";
  return text;
}

void showVersion() {
  if (monoOutput) {
    WriteStdout(Format("\nPellaQuin (version %s, build %d)\n", {kVersion, buildNumber}));
  } else {
    WriteStdout(Format(
        "\n\033[38;5;13;1mPellaQuin \033[0m(version \033[38;5;27m%s\033[0m, build \033[38;5;33m%d\033[0m)\n",
        {kVersion, buildNumber}));
  }
}

void showUsage() {
  // Built once, since three of the five sections show it.
  const std::string paragraph = configParagraph();
  const std::string config = option("--config", "CONFIG_FILE");
  const std::string mono = option("--mono");
  const std::string foreground = option("--foreground");
  const std::string showPid = option("--show-pid");
  const std::string daemon = option("--daemon");
  const std::string showcfg = option("--showcfg");
  const std::string passphrase = option("--passphrase");
  const std::string help = option("--help");
  const std::string version = option("--version");
  const std::string check = option("--check");
  constexpr std::string_view monoText = "     Disable to colorize the output.\n\n";

  WriteStdout("\033[1mUsage:\033[0m\n\n");
  // Format pairs verbs and arguments by position, so a new option needs both a "[%s]" and a list
  // entry; a mismatch would print a marker such as %!s(MISSING).
  WriteStdout(Format("\033[1m1. %s %s [%s] [%s] [%s] [%s]\n\n",
                     {kProgramName, config, mono, foreground, showPid, daemon}));
  WriteStdout("   Run as daemon service.\n\n");
  describe(config, paragraph);
  describe(foreground, "     Running in the foreground, don't create fork process.\n\n");
  describe(showPid, "     Display process ID.\n\n");
  describe(mono, monoText);
  describe(daemon, "     Create fork process with configured user and group (internal used).\n\n");

  WriteStdout(Format("\033[1m2. %s %s [%s] [%s] [%s]\n\n", {kProgramName, showcfg, config, passphrase, mono}));
  WriteStdout("   Display current configuration.\n\n");
  describe(showcfg, "     Show current configuration.\n\n");
  describe(config, paragraph);
  describe(passphrase, "     Whether to display pass phrase when displaying configuration.\n\n");
  describe(mono, monoText);

  WriteStdout(Format("\033[1m3. %s %s\n\n", {kProgramName, help}));
  WriteStdout("   Display usage.\n\n");
  describe(help, "     Display the usage.\n\n");

  WriteStdout(Format("\033[1m4. %s %s [%s]\n\n", {kProgramName, version, mono}));
  WriteStdout("   Display version information.\n\n");
  describe(version, "      Display version information.\n\n");
  describe(mono, monoText);

  WriteStdout(Format("\033[1m5. %s %s [%s] [%s]\n\n", {kProgramName, check, config, mono}));
  WriteStdout("   Check the configuration without starting the tunnels.\n\n");
  describe(check,
           "     Read the configuration file, load its certificates and keys and build every TLS setting as a start\n"
           "     would, reporting each problem the same way, without listening.\n\n");
  describe(config, paragraph);
  describe(mono, monoText);
}

}  // namespace pellaquin
