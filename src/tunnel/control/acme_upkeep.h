#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "tls/ordered_certificates.h"
#include "tunnel/control/background_loops.h"

namespace pellaquin {

struct AcmeAccount;

// Keeps one ordered certificate in place: the one in storage when it is
// valid and not due, else a new order. A certificate is due at two thirds
// of its lifetime, less a little jitter so that a fleet does not ask at
// once, or earlier when the CA's renewal information suggests so; a
// failed order is tried again after a pause of a minute that doubles up to
// six hours, each failure a warning with the CA's error, while the
// certificate in use stays until it expires. A process that
// finds another one ordering (the storage's lock) waits and takes what
// that one stored; one that finds a newer certificate in storage uses it.
std::unique_ptr<BackgroundLoops> StartUpkeep(asio::io_context& context, std::shared_ptr<AcmeAccount> account,
                                             std::shared_ptr<OrderedCertificate> certificate);

// The pause before the first retry; PELLAQUIN_ACME_RETRY_SECONDS replaces
// the minute, for tests that watch retries without waiting minutes.
std::chrono::seconds FirstRetryPause();
inline constexpr std::chrono::seconds kLongestRetryPause{6 * 3600};

// When a certificate valid from `notBefore` to `notAfter` (Unix seconds) is
// due for renewal, `jitter` (0 to 1) moving it earlier by up to a
// twentieth of its lifetime.
std::int64_t RenewalTime(std::int64_t notBefore, std::int64_t notAfter, double jitter);

}  // namespace pellaquin
