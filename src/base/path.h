#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pellaquin::path {

// Lexical path handling with "/" as separator; the file system is never consulted.

// Shortest equivalent path: repeated separators, "." elements and trailing
// separators removed, ".." resolved against the text. "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined with one "/", then cleaned; "" when all are empty.
std::string Join(std::string_view first, std::string_view second);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string Dir(std::string_view path);

bool IsAbs(std::string_view path);

// The path made absolute against the current working directory, and cleaned.
Result<std::string> Abs(std::string_view path);

}  // namespace pellaquin::path
