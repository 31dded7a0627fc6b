// The environment layer of the settings: each VOK_ variable that is defined (even when empty)
// overrides the field it names; an absent variable changes nothing.
#pragma once

#include <string>

#include "service/cfg/cfg.h"

namespace pelorin::cfg {

// Parses a decimal integer as the environment accepts it: an optional sign, then decimal digits
// only, within 64 signed bits.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Returns one line for each value that is refused (the start then ends), or "".
std::string updateSettingsFromEnvironment(AppSettings& settings, const Environment& env);

}  // namespace pelorin::cfg
