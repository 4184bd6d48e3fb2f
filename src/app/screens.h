#pragma once

#include <string>
#include <string_view>

namespace pellaquin {

// The program's version, as the banner and the metrics show it.
inline constexpr std::string_view kVersion = "1.1";

// The version banner, plain or coloured after monoOutput.
void showVersion();

// The usage screen, always coloured.
void showUsage();

// An option's coloured display text, with "=<VALUE>" when a value name is given.
std::string option(std::string_view name, std::string_view valueName = {});

}  // namespace pellaquin
