// Text forms used in the module's messages.
#pragma once

#include <string>
#include <string_view>

namespace kesra::binding {

// `value` in plain decimal notation (never an exponent) with the fewest digits
// that read back as the same f32; "0"/"-0", "inf"/"-inf", and "NaN" for any NaN.
std::string plain_decimal(float value);

// `text` (UTF-8) between double quotes, with '"' and '\' escaped by a backslash,
// line feed, carriage return, tab and NUL as \n \r \t \0, and every other
// character that Python's str.isprintable refuses as \u{hex}.
std::string quoted(std::string_view text);

}  // namespace kesra::binding
