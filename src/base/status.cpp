/*
 * Writes status reports to standard error and plain text to either stream, one writer at a time.
 * Reports go through report, which composes the full text before it takes the lock, and ends the
 * process with the lock held when the report is fatal. The exit flag and code choose the label and
 * colours. Success, Warn, WarnError and Abort take the plain or coloured form from monoOutput,
 * while OutputError and CheckError are told by their caller.
 */
#include "base/status.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/descriptor_io.h"

namespace pellaquin {

bool monoOutput = false;

namespace {

// Guards both streams together. It is not recursive, so code that holds it must call WriteAll and
// not WriteStdout or WriteStderr.
std::mutex writeMutex;

struct Style {
  const char* prefix;
  const char* prefixColour;
  const char* messageColour;
};

Style styleFor(bool exit, int code) {
  // Code 0 is tested before the exit flag, so a report that ends the process with status 0 is
  // still labelled a success.
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (exit) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

// Replaced text is not searched again, so `to` may contain `from`, as the colour codes around "%s"
// do. `from` must not be empty, or the search would never advance.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t pos; (pos = text.find(from, start)) != std::string::npos; start = pos + from.size()) {
    out.append(text, start, pos - start);
    out += to;
  }
  out.append(text, start);
  text = std::move(out);
}

// Each placeholder gets a colour of its own, then returns to the message colour.
std::string colourPlaceholders(std::string_view format, const char* messageColour) {
  std::string text(format);
  const std::string back = std::string("\033[") + messageColour + "m";
  // This works on the format before expansion, so a "%s" inside an argument's text gets no colour
  // codes.
  replaceAll(text, "%s", "\033[38;5;32m%s" + back);
  replaceAll(text, "%d", "\033[38;5;36m%d" + back);
  replaceAll(text, "%v", "\033[38;5;2m%v" + back);
  return text;
}

// The whole report: prefix, expanded message, the error suffix (never expanded).
std::string compose(bool exit, int code, bool mono, std::string_view format, FmtArgs args,
                    std::string_view suffix) {
  const Style style = styleFor(exit, code);
  if (mono) return std::string(style.prefix) + Format(format, args) + std::string(suffix) + "\n";
  std::string line = "\033[";
  line += style.prefixColour;
  line += ";1m";
  line += style.prefix;
  line += "\033[0;";
  line += style.messageColour;
  line += 'm';
  line += Format(colourPlaceholders(format, style.messageColour), args);
  line += suffix;
  line += "\033[0m\n";
  return line;
}

std::string errorSuffix(const Error& err, bool mono) {
  if (mono) return "\n         Error: " + err.Message() + ".";
  return "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err.Message() + "\033[38;5;196m.";
}

// With the exit flag set this does not return. _exit runs no destructors or atexit handlers and
// flushes no stdio buffers.
void report(bool exit, int code, bool mono, std::string_view format, FmtArgs args, std::string_view suffix) {
  const std::string line = compose(exit, code, mono, format, args, suffix);
  std::lock_guard lock(writeMutex);
  WriteAll(STDERR_FILENO, line);
  if (exit) {
    // The lock stays held: no other report may start once the process is ending.
    WriteAll(STDOUT_FILENO, "\n");
    ::_exit(code);
  }
}

}  // namespace

void WriteStdout(std::string_view text) {
  std::lock_guard lock(writeMutex);
  WriteAll(STDOUT_FILENO, text);
}

void WriteStderr(std::string_view text) {
  std::lock_guard lock(writeMutex);
  WriteAll(STDERR_FILENO, text);
}

void OutputError(bool exit, int code, bool mono, std::string_view format, FmtArgs args) {
  report(exit, code, mono, format, args, "");
}

bool CheckError(const Error& err, bool exit, int code, bool mono, std::string_view format, FmtArgs args) {
  if (!err) return false;
  report(exit, code, mono, format, args, errorSuffix(err, mono));
  return true;
}

void Success(std::string_view format, FmtArgs args) { OutputError(false, 0, monoOutput, format, args); }

void Warn(std::string_view format, FmtArgs args) { OutputError(false, -1, monoOutput, format, args); }

void WarnError(const Error& err, std::string_view format, FmtArgs args) {
  CheckError(err, false, -1, monoOutput, format, args);
}

void Abort(int status, std::string_view format, FmtArgs args) {
  // report already ends the process here; the _exit after it keeps the [[noreturn]] promise
  // visible to the compiler, as report itself is not marked so.
  report(true, status, monoOutput, format, args, "");
  ::_exit(status);
}

void Abort(int status, const Error& err, std::string_view format, FmtArgs args) {
  report(true, status, monoOutput, format, args, errorSuffix(err, monoOutput));
  ::_exit(status);
}

}  // namespace pellaquin
