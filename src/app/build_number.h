#pragma once

#include <cstdint>
#include <string_view>

namespace pellaquin {

// The largest source revision registered at start-up; shown in the banner.
extern std::int64_t buildNumber;

// Folds one revision keyword ("$Rev: 6137 $") into buildNumber.
void GetBuild(std::string_view keyword);

// The revision keywords of the program's parts: the entry's is registered
// before the options are parsed, the others after.
inline constexpr std::string_view kEntryRevision = "$Rev: 6137 $";
inline constexpr std::string_view kOtherRevisions[] = {"$Rev: 5502 $", "$Rev: 5502 $", "$Rev: 5389 $",
                                                      "$Rev: 5347 $", "$Rev: 5546 $"};

}  // namespace pellaquin
