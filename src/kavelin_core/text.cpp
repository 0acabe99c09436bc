/*
 * Turns doubles into text and back, parses 64-bit integers, and quotes strings for display with
 * escapes. Both float formatters call shortest_decimal, which splits the shortest round-trip
 * scientific text from std::to_chars into sign, digit string and exponent, and positional lays
 * those digits out without an exponent; format_f64_debug switches to exponent form for non-zero
 * magnitudes below 1e-4 or from 1e16 up. parse_f64 checks the grammar itself before handing the
 * unsigned body to std::from_chars, and turns a result out of the double range into infinity or
 * zero. debug_quote decodes UTF-8 and escapes quotes, backslashes, control and non-printing
 * characters, and each byte of an invalid sequence.
 */
#include "kavelin_core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace kavelin_core {

namespace {

// Shortest round-trip digits of a finite, non-zero-sign-aware value: value = 0.d1d2d3... * 10^(exp+1),
// i.e. d1.d2d3... * 10^exp.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros except for the value zero ("0")
  int exponent = 0;    // of the first digit
};

Decimal shortest_decimal(double value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  // Collects mantissa digits up to the 'e', dropping the point.
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  if (i < text.size()) {
    ++i;  // 'e'
    bool neg_exp = false;
    // The exponent's sign is read when present; its digits, leading zeros included, are then
    // summed in base ten, so "e+03" gives 3.
    if (text[i] == '-' || text[i] == '+') neg_exp = text[i++] == '-';
    int e = 0;
    for (; i < text.size(); ++i) e = e * 10 + (text[i] - '0');
    d.exponent = neg_exp ? -e : e;
  }
  return d;
}

// Positional text of digits * 10^(exponent - len + 1), without exponent; appends ".0" when integral
// and keep_point is set.
std::string positional(const Decimal& d, bool keep_point) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int len = static_cast<int>(d.digits.size());
  // Three layouts: digits "5" with exponent -2 give "0.05"; digits "12" with exponent 4 are padded
  // to "12000" (plus ".0" with keep_point); digits "12345" with exponent 3 are split into
  // "1234.5".
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - len), '0');
    if (keep_point) out += ".0";
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exponent + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

std::string non_finite(double value) {
  if (std::isnan(value)) return "NaN";
  // NaN is written without a sign; infinities keep theirs.
  return value < 0 ? "-inf" : "inf";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must already be lowercase, as each literal passed to it in this file is.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string format_f64_plain(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  // With no exponent form, 1e300 comes out as all its digits and zeros, and zero of either sign as
  // "0" or "-0".
  return positional(shortest_decimal(value), false);
}

std::string format_f64_debug(double value) {
  if (!std::isfinite(value)) return non_finite(value);
  const double magnitude = std::fabs(value);
  Decimal d = shortest_decimal(value);
  // Zero is kept out of exponent form, so 0.0 prints as "0.0"; 1.5e-5 becomes digits "15" with
  // exponent -5 and is written "1.5e-5", and 1e16 is written "1e16", since std::to_string adds no
  // '+' or padding.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    std::string out;
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(d.exponent);
    return out;
  }
  // Values in range keep a point even when integral, so 3.0 prints as "3.0" rather than "3".
  return positional(d, true);
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  const auto invalid = [] { return std::unexpected(std::string("invalid float literal")); };

  bool negative = false;
  std::string_view body = text;
  // The sign is stripped so that from_chars, which does not accept a leading '+', sees only the
  // unsigned body; the sign is applied at the end, so "-0" parses to negative zero.
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(body, "nan")) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    // Negating keeps the NaN but sets its sign bit.
    return negative ? -nan : nan;
  }

  // digits [ "." digits ] [ ("e"|"E") [sign] digits ], at least one mantissa digit.
  std::size_t i = 0;
  long long int_digits = 0;
  long long frac_digits = 0;
  bool after_point = false;
  // Where the first non-zero digit sits: its index among the integer digits, or among the fraction
  // digits. Only used to tell an overflowing result from an underflowing one.
  bool seen_significant = false;
  bool significant_in_fraction = false;
  long long significant_index = 0;
  // The scan accepts at most one point, so ".5" and "5." count one digit each, while a second
  // point stops the scan and is rejected below as not an exponent marker.
  while (i < body.size() && (is_digit(body[i]) || (body[i] == '.' && !after_point))) {
    if (body[i] == '.') {
      after_point = true;
    } else {
      if (!seen_significant && body[i] != '0') {
        seen_significant = true;
        significant_in_fraction = after_point;
        significant_index = after_point ? frac_digits : int_digits;
      }
      (after_point ? frac_digits : int_digits) += 1;
    }
    ++i;
  }
  // A body with no mantissa digit, such as "" (from a lone sign), "." or "e5", is rejected.
  if (int_digits + frac_digits == 0) return invalid();
  long long exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return invalid();
    ++i;
    bool neg_exp = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) neg_exp = body[i++] == '-';
    // An exponent marker needs at least one digit after its optional sign: "1e" and "1e+" are
    // invalid.
    if (i == body.size()) return invalid();
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return invalid();
      // Capping the exponent near 1e9 keeps the long long from overflowing on any number of
      // digits; the exponent only feeds the range decision below, since from_chars rereads the
      // whole body.
      if (exponent < 1000000000) exponent = exponent * 10 + (body[i] - '0');  // saturates
    }
    if (neg_exp) exponent = -exponent;
  }
  // Decimal order of the first significant digit: 12 -> 1, 0.05 -> -2.
  const long long first_order = !seen_significant       ? 0
                                : significant_in_fraction ? -(significant_index + 1)
                                                          : int_digits - significant_index - 1;

  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value,
                             std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity when the value is large, zero when it is tiny.
    const long long order = first_order + exponent;
    // "1e400" has first_order 0 and order 400, giving infinity; "0.001e-400" has first_order -3
    // and order -403, giving zero.
    value = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    // Any other failure, or text left unread, makes the literal invalid.
    return invalid();
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Every character must be a digit, so spaces, a second sign or a point give nothing; all digits
  // are checked before any accumulation.
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  // Accumulate as a negative number so that the minimum is representable.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    const int digit = c - '0';
    // The first test stops a multiplication by ten from passing the minimum, the second stops the
    // subtraction of the digit from passing it.
    if (value < kMin / 10 || value * 10 < kMin + digit) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" accumulates exactly to the minimum and is rejected here because its
    // positive form does not fit, while the same digits with '-' return the minimum.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

namespace {

// Characters that do not print: format characters, line and paragraph separators, spaces other
// than the plain one, private use and noncharacters. A text holding them must show them escaped,
// or two different texts could look the same.
bool does_not_print(std::uint32_t cp) {
  struct Range {
    std::uint32_t first, last;
  };
  static constexpr Range kRanges[] = {
      {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFEu) == 0xFFFEu) return true;  // the two noncharacters at the end of each plane
  // The table must stay sorted and non-overlapping: the scan answers false as soon as cp lies
  // below a range's start, so 0x00A1 stops at the second range.
  for (const Range& range : kRanges) {
    if (cp < range.first) return false;
    if (cp <= range.last) return true;
  }
  return false;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Reserves for the text and its two quotes; escapes may grow it further.
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Decode one UTF-8 sequence; an invalid one is escaped byte by byte.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave len at 0 and so are invalid: continuation
    // bytes, lead bytes only of overlong two-byte forms, and bytes past the Unicode range.
    if (byte < 0x80) {
      len = 1;
      cp = byte;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      len = 2;
      cp = byte & 0x1Fu;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      len = 3;
      cp = byte & 0x0Fu;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      len = 4;
      cp = byte & 0x07u;
    }
    // A sequence cut off by the end of the text is invalid.
    bool valid = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; valid && k < len; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx.
      if ((cont & 0xC0u) != 0x80u) valid = false;
      cp = (cp << 6) | (cont & 0x3Fu);
    }
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;  // overlong form, surrogate or beyond Unicode
    }
    // Only the first byte is escaped and the scan moves on by one, so its continuation bytes,
    // which are not lead bytes, are each escaped too: a lone E2 82 pair at the end gives \xe2\x82.
    if (!valid) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        // C0 controls, DEL, C1 controls and the table above are written as hex code points.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || does_not_print(cp)) {
          out += "\\u{";
          bool leading = true;
          for (int shift = 20; shift >= 0; shift -= 4) {
            const std::uint32_t digit = (cp >> shift) & 0xFu;
            if (leading && digit == 0 && shift > 0) continue;
            leading = false;
            out.push_back(kHex[digit]);
          }
          out.push_back('}');
        } else {
          // A printable character is copied as its original bytes.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace kavelin_core
