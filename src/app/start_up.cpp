/*
 * Defines the start-up state, default-constructed until Main fills it in.
 */
#include "app/start_up.h"

namespace pellaquin {

Config globalConfig;
std::string configFile;
std::string configPath;
std::optional<std::string> invocationName;

}  // namespace pellaquin
