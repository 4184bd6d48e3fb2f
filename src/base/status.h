#pragma once

#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace pellaquin {

// --mono: plain status messages and displays instead of coloured ones.
extern bool monoOutput;

// Exit statuses shared by every fatal message.
enum ExitStatus : int {
  kExitOk = 0,
  kExitMisuse = 1,      // command-line misuse
  kExitBadContent = 2,  // bad option or unusable configuration content
  kExitUnreadable = 3,  // configuration file unreadable
  kExitSystem = 4,      // system failure
};

// Writes the text to standard output or standard error with one write(2),
// serialised with every other write of this module. Errors are ignored.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Status message on standard error: success for code 0, otherwise a warning
// (exit flag off) or an abort (exit flag on). With the exit flag on it
// writes an empty line to standard output and ends the process at once with
// the code as status, from whichever thread it runs on.
void OutputError(bool exit, int code, bool mono, std::string_view format, FmtArgs args = {});

// As OutputError, with the error's text appended on a second line. Returns
// false (and prints nothing) when err holds no error.
bool CheckError(const Error& err, bool exit, int code, bool mono, std::string_view format,
                FmtArgs args = {});

// Warnings, coloured unless --mono: OutputError and CheckError with the
// exit flag off and status -1, the form every non-fatal report takes.
void Warn(std::string_view format, FmtArgs args = {});
void WarnError(const Error& err, std::string_view format, FmtArgs args = {});

// A success message ("SUCCESS: ..."), coloured unless --mono.
void Success(std::string_view format, FmtArgs args = {});

// A fatal OutputError or CheckError, for call sites that must not go on.
[[noreturn]] void Abort(int status, std::string_view format, FmtArgs args = {});
[[noreturn]] void Abort(int status, const Error& err, std::string_view format, FmtArgs args = {});

}  // namespace pellaquin
