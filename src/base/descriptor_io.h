#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellaquin {

// Whole reads and writes on a descriptor, retried after signals. Each returns
// 0, or the errno of the call that failed.

// Writes all of the text.
int WriteAll(int fd, std::string_view text);

// Writes all of the text; on a failure `written` says how much of it went.
int WriteAll(int fd, std::string_view text, std::size_t& written);

// Appends everything up to the end of input to `out`, or the first `limit`
// bytes when there are more.
int ReadAll(int fd, std::string& out, std::size_t limit = std::string::npos);

}  // namespace pellaquin
