/*
 * Keeps the highest revision seen, starting at 0, so keywords may arrive in any order or
 * repeatedly.
 */
#include "app/build_number.h"

#include "base/number.h"

namespace pellaquin {

std::int64_t buildNumber = 0;

void GetBuild(std::string_view keyword) {
  const std::size_t colon = keyword.find(':');
  if (colon == std::string_view::npos) return;
  // "$Rev: 6137 $" leaves " 6137 $" here, and "6137" after the trimming.
  std::string_view number = keyword.substr(colon + 1);
  if (!number.empty()) number.remove_suffix(1);  // the closing "$"
  while (!number.empty() && number.front() == ' ') number.remove_prefix(1);
  while (!number.empty() && number.back() == ' ') number.remove_suffix(1);
  const std::int64_t revision = AtoiDef(number, 0);
  if (revision > buildNumber) buildNumber = revision;
}

}  // namespace pellaquin
