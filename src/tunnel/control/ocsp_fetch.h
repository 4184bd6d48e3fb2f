#pragma once

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin {

// How long each step of a fetch (connecting; sending and reading the
// answer) may take: a responder that stalls costs a retry, nothing more.
inline constexpr int kOcspFetchSeconds = 10;

// Posts a DER OCSP request to an http:// responder URL and returns the DER
// body of its answer. The answer is bounded in size and time; anything but
// a complete "200" answer is an error naming the responder.
asio::awaitable<Result<std::string>> FetchOcsp(const std::string& url, const std::string& request);

// The body of a complete HTTP/1.x answer with status 200, or why there is
// none. Without a Content-Length the body is everything after the headers.
Result<std::string> OcspAnswerBody(std::string_view answer);

}  // namespace pellaquin
