#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// What the prompt read: the line without the white space at its ends, and
// the error that ended the reading (none on success). The text is also
// filled when there is an error; callers use it only when there is none.
struct PasswordInput {
  std::string Text;
  Error Err;
};

// Where the prompt and the closing line feed go.
using PromptWriter = std::function<void(std::string_view)>;

// Writes the prompt (when not empty), reads one line from standard input
// and writes one line feed before returning, on every path. When standard
// input is a character device, echo is switched off around the read by
// running /bin/stty -echo and echo, with an empty environment and only the
// three standard descriptors. Reading never takes in bytes beyond the line
// feed, so the next call reads the next line. A signal that ends or stops
// the process at a terminal, arriving while echo is off, finds echo on
// again before it takes its usual effect; after a stop and a continue the
// prompt is written again and the line read on.
PasswordInput GetPassword(std::string_view prompt, const PromptWriter& writer);

// Overwrites the secret's bytes, then empties it.
void ClearSecret(std::string& secret);

// Clears the secret when the scope ends, on every path out of it.
class ScopedClear {
 public:
  explicit ScopedClear(std::string& secret) : secret_(secret) {}
  ~ScopedClear() { ClearSecret(secret_); }
  ScopedClear(const ScopedClear&) = delete;
  ScopedClear& operator=(const ScopedClear&) = delete;

 private:
  std::string& secret_;
};

// Makes target a copy of source, overwriting target's old bytes first, then
// clears source: the typed text is left in one place only.
void MoveSecret(std::string& target, std::string& source);

}  // namespace pellaquin
