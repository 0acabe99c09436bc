/*
 * Implements the category label's text form and the reading back of it, two notions of label
 * equality, non-interning attribute key lookups, and the mapping between a parameter's label list
 * and system attributes named by index. category_labels_to_attrs serializes each label under its
 * index name. get_category_labels rebuilds each name, looks it up without interning, and
 * deserializes the text. A float's text form holds its raw bits, so deserialize restores the exact
 * double, including signed zeros and NaN bit patterns. operator== compares floats by value, while
 * stored_alike compares them by bits.
 */
#include "kavelin_core/attr.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "kavelin_core/text.hpp"

namespace kavelin_core {

namespace {

// Unsigned 64-bit hexadecimal: optional "+", then one or more hex digits of either case; at most 64
// significant bits (leading zeros are free).
std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  // The sign is stripped before the empty test, so "+" alone is refused just like "".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before shifting so no bit is silently lost. Leading zeros keep value at 0 and always
    // pass. For "13ff0000000000000" the first 16 digits give 0x13ff000000000000, whose top nibble
    // is 1, so the 17th digit is refused.
    if (value >> 60 != 0) return std::nullopt;  // a further digit would need more than 64 bits
    value = (value << 4) | digit;
  }
  return value;
}

}  // namespace

bool CategoryLabel::operator==(const CategoryLabel& other) const {
  // Matching variant indexes guarantee that both payload pointers dereferenced below are non-null;
  // they also keep Int(1) unequal to Bool(true) and Float(1.0) unequal to Int(1).
  if (value_.index() != other.value_.index()) return false;
  switch (kind()) {
    case Kind::Float: return *as_float() == *other.as_float();
    case Kind::Int: return *as_int() == *other.as_int();
    case Kind::String: return *as_string() == *other.as_string();
    case Kind::Bool: return *as_bool() == *other.as_bool();
    case Kind::None: return true;
  }
  return false;
}

std::string CategoryLabel::serialize() const {
  switch (kind()) {
    case Kind::Float: {
      std::uint64_t bits;
      // The bits are copied without any numeric conversion; for example, 1.0 gives
      // 0x3ff0000000000000.
      std::memcpy(&bits, as_float(), sizeof bits);
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "f:0x";
      // Emits all sixteen nibbles from the most significant one, leading zeros included, so 0.0
      // becomes sixteen '0' digits and every float text has the same length.
      for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(bits >> shift) & 0xF]);
      return out;
    }
    case Kind::Int: return "i:" + std::to_string(*as_int());
    case Kind::String: return "s:" + *as_string();
    // Bools and None carry no prefix; deserialize matches these exact texts before it looks for
    // one.
    case Kind::Bool: return *as_bool() ? "true" : "false";
    case Kind::None: return "None";
  }
  return "None";
}

std::optional<CategoryLabel> CategoryLabel::deserialize(std::string_view text) {
  if (text == "None") return none();
  if (text == "true") return of_bool(true);
  if (text == "false") return of_bool(false);
  // Every remaining form needs a two-byte prefix, so texts such as "" and "x" end here.
  if (text.size() < 2) return std::nullopt;
  const std::string_view prefix = text.substr(0, 2);
  const std::string_view rest = text.substr(2);
  if (prefix == "f:") {
    if (rest.starts_with("0x")) {
      // Never read as a decimal float: "0x..." is not in that grammar.
      auto bits = parse_hex_u64(rest.substr(2));
      if (!bits) return std::nullopt;
      double value;
      // This reverses serialize's memcpy, so any 64-bit pattern, NaNs included, comes back
      // unchanged.
      std::memcpy(&value, &*bits, sizeof value);
      return of_float(value);
    }
    auto value = parse_f64(rest);
    if (!value) return std::nullopt;
    return of_float(*value);
  }
  if (prefix == "i:") {
    auto value = parse_i64(rest);
    if (!value) return std::nullopt;
    return of_int(*value);
  }
  // The rest is taken whole, colons included: "s:a:b" gives the string "a:b".
  if (prefix == "s:") return of_string(std::string(rest));
  return std::nullopt;
}

std::string CategoryLabel::debug_string() const {
  switch (kind()) {
    case Kind::Float: return "Float(" + format_f64_debug(*as_float()) + ")";
    case Kind::Int: return "Int(" + std::to_string(*as_int()) + ")";
    case Kind::String: return "String(" + debug_quote(*as_string()) + ")";
    case Kind::Bool: return std::string("Bool(") + (*as_bool() ? "true" : "false") + ")";
    case Kind::None: return "None";
  }
  return "None";
}

bool equal_same_length(std::span<const CategoryLabel> a, std::span<const CategoryLabel> b) {
  // Unequal lengths throw instead of returning false, because they are a caller's mistake rather
  // than a difference of labels.
  if (a.size() != b.size()) throw ProgramError("equal_same_length: lists of different lengths");
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

bool stored_alike(const CategoryLabel& a, const CategoryLabel& b) {
  const double* x = a.as_float();
  const double* y = b.as_float();
  // Bits are compared only when both labels are floats: this separates 0.0 from -0.0 and matches
  // two NaNs of identical bits, which == would refuse.
  if (x != nullptr && y != nullptr) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
  }
  // For the other kinds, value equality already agrees with equality of the text forms.
  return a == b;
}

bool stored_alike(std::span<const CategoryLabel> a, std::span<const CategoryLabel> b) {
  // The four-iterator form returns false on different lengths instead of reading past the shorter
  // span.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const CategoryLabel& x, const CategoryLabel& y) { return stored_alike(x, y); });
}

std::optional<AttrKey> AttrKey::find_user(std::string_view name) {
  // find never interns, so probing a name that no key was ever made from leaves the interner
  // unchanged.
  if (auto id = InternedString::find(name)) return AttrKey{Kind::User, *id};
  return std::nullopt;
}

std::optional<AttrKey> AttrKey::find_system(std::string_view name) {
  if (auto id = InternedString::find(name)) return AttrKey{Kind::System, *id};
  return std::nullopt;
}

std::string AttrKey::debug_string() const {
  return std::string(kind == Kind::User ? "User(" : "System(") + name.debug_string() + ")";
}

std::string category_label_attr_name(std::string_view param_name, std::uint64_t index) {
  std::string name = "category_labels:";
  name += param_name;
  name += ':';
  name += std::to_string(index);
  return name;
}

std::optional<std::string_view> category_label_param(std::string_view attr_name) {
  constexpr std::string_view kPrefix = "category_labels:";
  if (!attr_name.starts_with(kPrefix)) return std::nullopt;
  attr_name.remove_prefix(kPrefix.size());
  // Splitting at the last colon lets parameter names hold colons: "category_labels:a:b:12" yields
  // "a:b".
  const std::size_t colon = attr_name.rfind(':');
  // An index with no digits, as in "category_labels:x:", is refused.
  if (colon == std::string_view::npos || colon + 1 == attr_name.size()) return std::nullopt;
  for (char c : attr_name.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return attr_name.substr(0, colon);
}

AttrMap category_labels_to_attrs(std::string_view param_name, std::span<const CategoryLabel> labels) {
  AttrMap attrs;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    attrs.insert_or_assign(AttrKey::system(category_label_attr_name(param_name, i)),
                           labels[i].serialize());
  }
  return attrs;
}

std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs,
                                                              std::string_view param_name,
                                                              std::uint64_t n) {
  std::vector<CategoryLabel> labels;
  // n may be far beyond what is stored; never reserve more than the map could hold.
  labels.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, attrs.size())));
  for (std::uint64_t i = 0; i < n; ++i) {
    // The first index with no interned name or no stored entry ends the loop, so a huge n with
    // nothing stored returns after one lookup.
    auto key = AttrKey::find_system(category_label_attr_name(param_name, i));
    if (!key) return std::nullopt;
    auto it = attrs.find(*key);
    if (it == attrs.end()) return std::nullopt;
    auto label = CategoryLabel::deserialize(it->second);
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  return labels;
}

}  // namespace kavelin_core
