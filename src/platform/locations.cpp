/*
 * Finds the home directory and the program's own directory. HomeDir asks up to three sources in
 * turn and goes on only when one has nothing to give, while a command that runs and fails ends the
 * search. Commands are found with LookPath and run with RunCapture, whose output is trimmed before
 * use.
 */
#include "platform/locations.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "platform/process.h"

namespace pellaquin {
namespace {

std::string trimBlank(const std::string& text) {
  const char* blank = "\n\r\t ";
  const std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return "";
  // For " ab\n" first is 1 and the last kept position is 2, so 2 characters are taken.
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

std::vector<std::string> splitN(const std::string& text, char sep, std::size_t max) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The last field takes the rest, separators included: "a:b:c" with max 2 gives "a" and "b:c".
  while (fields.size() + 1 < max) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string::npos) break;
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  fields.push_back(text.substr(start));
  return fields;
}

// Runs the command found in PATH; an absent command gives an empty optional.
std::optional<Result<std::string>> runFromPath(const std::vector<std::string>& argv) {
  const auto executable = LookPath(argv.front());
  if (!executable) return std::nullopt;
  return RunCapture(*executable, argv);
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);

  if (auto passwd = runFromPath({"getent", "passwd", std::to_string(::getuid())})) {
    if (!*passwd) return Fail(passwd->error());
    const std::string entry = trimBlank(**passwd);
    if (!entry.empty()) {
      const auto fields = splitN(entry, ':', 7);
      // In "u:x:1000:1000::/home/u:/bin/sh" index 5 is "/home/u"; an entry with fewer than six
      // fields falls through to the shell.
      if (fields.size() > 5) return fields[5];
    }
  }

  auto shell = runFromPath({"sh", "-c", "cd && pwd"});
  if (!shell) return Fail(Error("exec: \"sh\": executable file not found in $PATH"));
  if (!*shell) return Fail(shell->error());
  std::string home = trimBlank(**shell);
  if (home.empty()) return Fail(Error("Blank output when reading home directory."));
  return home;
}

Result<std::string> ExecDir(const std::optional<std::string>& invocationName) {
  if (!invocationName) return Fail(Error("no program name in the argument vector"));
  const auto found = LookPath(*invocationName);
  if (!found) return Fail(found.error());
  const auto absolute = path::Abs(*found);
  if (!absolute) return Fail(absolute.error());
  return path::Dir(*absolute);
}

}  // namespace pellaquin
