/*
 * Turns the argument vector into an Options value, driven by one table that links each option's
 * name to the member it sets. ParseOptions does the parsing without printing or exiting, so its
 * outcome is a ParsedOptions holding the options, a help request or an error line.
 * ParseCommandLine wraps it and turns the last two into output and a process exit. Parsing stops
 * at the first problem, and an option given twice keeps its last value.
 */
#include "app/options.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/status.h"

namespace pellaquin {

// ParseOptions leaves this alone; Main copies the parsed value into it and later passes it to
// RunTunnels.
bool showPid = false;

namespace {

// The member pointer lets one statement in ParseOptions set whichever bool the name belongs to.
struct OptionSpec {
  const char* name;
  const char* description;
  bool Options::*flag;  // null for --config, the one text option
};

// In registration order.
constexpr std::array<OptionSpec, 10> kOptions{{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::foreground},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::daemon},
    {"show-pid", "Show process ID.", &Options::showPid},
    {"showcfg", "Show current configuration.", &Options::showcfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::passphrase},
    {"help", "Display the usage.", &Options::help},
    {"version", "Display version information.", &Options::version},
    {"check", "Check the configuration without starting the tunnels.", &Options::check},
    {"mono", "Disable to colorize the output.", &Options::mono},
    {"config", "Specify a configuration file.", nullptr},
}};

// Compares whole names, so an abbreviation such as "fore" is not found and gives null.
const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& known : kOptions) {
    if (name == known.name) return &known;
  }
  return nullptr;
}

// The twelve words of a boolean value; empty when the text is none of them.
std::optional<bool> parseBool(std::string_view text) {
  // Matches are exact and case-sensitive: "yes" and "tRUE" are in neither list.
  static constexpr std::array<std::string_view, 6> yes{"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::ranges::find(yes, text) != yes.end()) return true;
  if (std::ranges::find(no, text) != no.end()) return false;
  return std::nullopt;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or a plain word ends the options, and whatever follows it is ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      hyphens = 2;
    }
    std::string_view name = std::string_view(arg).substr(hyphens);
    // One or two hyphens mean the same; "---x" and "--=x" have no usable name and fail here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.error = Format("bad flag syntax: %s", {arg});
      return parsed;
    }
    std::optional<std::string_view> value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* known = findOption(name);
    if (!known) {
      if (name == "h") {
        parsed.helpRequested = true;
      } else {
        parsed.error = Format("flag provided but not defined: -%s", {name});
      }
      return parsed;
    }
    if (known->flag) {
      // A flag takes a value only after "=". In "--mono false" the flag becomes true, and "false"
      // then ends the options.
      const std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) {
        parsed.error = Format("invalid boolean value %q for -%s: %v", {*value, name, "parse error"});
        return parsed;
      }
      parsed.options.*(known->flag) = *on;
    } else if (value) {
      // "--config=" leaves an empty text, the same as the option not being given.
      parsed.options.config = *value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it is, even with a leading hyphen: "--config --mono" names a
      // file "--mono".
      parsed.options.config = args[++i];
    } else {
      parsed.error = Format("flag needs an argument: -%s", {name});
      return parsed;
    }
  }
  return parsed;
}

std::string OptionList(const std::string& programName) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& known : kOptions) sorted.push_back(&known);
  std::ranges::sort(sorted, [](const OptionSpec* a, const OptionSpec* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string list = "Usage of " + programName + ":\n";
  for (const OptionSpec* known : sorted) {
    list += "  -";
    list += known->name;
    if (!known->flag) list += " string";
    list += "\n    \t";
    list += known->description;
    list += '\n';
  }
  return list;
}

Options ParseCommandLine(int argc, char** argv) {
  const std::string programName = argc > 0 ? argv[0] : "";
  // With argc 0 both ends of the range are argv itself, so args is empty.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const ParsedOptions parsed = ParseOptions(args);
  if (parsed.helpRequested) {
    WriteStderr(OptionList(programName));
    ::_exit(kExitOk);
  }
  if (!parsed.error.empty()) {
    WriteStderr(parsed.error + "\n" + OptionList(programName));
    ::_exit(kExitBadContent);
  }
  return parsed.options;
}

}  // namespace pellaquin
