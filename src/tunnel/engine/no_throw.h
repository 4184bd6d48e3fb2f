#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace pellaquin {

// Completion token for awaited operations on the data path: the error code
// comes back as a value, since end of stream and resets are normal events.
inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace pellaquin
