// The number form the JSON texts of the model share.
#pragma once

#include <string>

namespace morvane::model::json {

// Shortest round-trip digits, written in plain decimal (never with an exponent), with ".0" added
// to a whole number: 5.0, 2.5, 18446744073709552000.0, 0.0001.
std::string format_double(double d);

}  // namespace morvane::model::json
