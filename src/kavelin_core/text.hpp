// Text forms of numbers and texts used inside messages and stored attributes, and the readers of
// the decimal grammars the stored forms use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavelin_core {

// Plain decimal text of a float: shortest digits that read back to the same value, never an
// exponent (1e-7 -> "0.0000001", 1e21 -> "1000000000000000000000"), no fraction for integral values
// (1.0 -> "1"), "NaN", "inf", "-inf", and "-0" for negative zero.
std::string format_f64_plain(double value);

// Float debug text: the same digits, but integral values keep ".0" (1.0 -> "1.0", -0.0 -> "-0.0"),
// and the exponent form ("1e-7", "1.5e-5", "1e16", "2.5e20") when the magnitude is at least 1e16 or
// below 1e-4 and not zero. "NaN", "inf", "-inf".
std::string format_f64_debug(double value);

// Reads a decimal float: optional sign, then digits with an optional decimal point (at least one
// digit overall) and an optional exponent ("e"/"E", optional sign, digits); or one of "inf",
// "infinity", "nan" in any letter case, after the optional sign. Nothing else is allowed (no blanks).
// Values beyond the float range read as +-inf, values too small as +-0. The error text is
// "cannot parse float from empty string" for an empty text and "invalid float literal" otherwise.
std::expected<double, std::string> parse_f64(std::string_view text);

// Reads a signed 64-bit decimal integer: an optional "+" or "-", then one or more digits, nothing
// else. Absent on any other text and on overflow.
std::optional<std::int64_t> parse_i64(std::string_view text);

// The debug form of a text: in double quotes, with backslash escapes for '"', '\\', tab, line feed,
// carriage return, NUL ("\0"), other control characters and characters that do not print (format
// characters, separators, spaces other than " ", private use, noncharacters) as "\u{hex}", and bytes
// that are not valid UTF-8 as "\x" and two hex digits. Printable characters are copied as they are.
std::string debug_quote(std::string_view text);

}  // namespace kavelin_core
