#pragma once

#include <openssl/ssl.h>


#include "base/error.h"
#include "tls/custom_settings.h"
#include "tls/ssl_handles.h"

namespace pellaquin {

// A context with the settings every side shares: TLS 1.2 at the least, no
// renegotiation, partial writes and small idle connections, then the
// side's custom settings on top.
Result<SslCtxPtr> NewContext(bool server, const TlsSettings& settings);

}  // namespace pellaquin
