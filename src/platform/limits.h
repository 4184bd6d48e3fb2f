#pragma once

namespace pellaquin {

// Raises the soft limit on open files to the hard limit, so that many
// connections can be served; failure is harmless and ignored.
void RaiseFileLimit();

// Keeps the key material this process holds from other processes of the same
// user and out of core files: the process becomes non-dumpable (its /proc
// entries then belong to root, so nobody else of its user may read its
// memory or environment, nor trace it) and its core size limit is 0. Must be
// called again after exec, which makes a process dumpable again. Failure is
// ignored: neither call fails for a process acting on itself.
void ProtectMemory();

// A peer closing its end must not kill the process with SIGPIPE.
void IgnoreBrokenPipes();

}  // namespace pellaquin
