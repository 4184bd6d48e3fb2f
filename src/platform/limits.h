#pragma once

namespace pellaquin {

// Raises the soft limit on open files to the hard limit, so that many
// connections can be served; failure is harmless and ignored.
void RaiseFileLimit();

// A peer closing its end must not kill the process with SIGPIPE.
void IgnoreBrokenPipes();

}  // namespace pellaquin
