/*
 * Converts journal record values to and from raw JSON text. Writers check every string as UTF-8 in
 * append_string before escaping it, and embed raw values from callers as they are. Readers look a
 * field up in a RawMap, treat a missing field or one holding exactly "null" as absent where the
 * field is optional, and then narrow the raw text to an integer, float or string. The integer
 * readers share parse_json_integer, so their range checks run on a 128-bit value after parsing.
 */
#include "kavelin_storage/journal/encoding.hpp"

#include <limits>

#include "kavelin_core/json.hpp"
#include "kavelin_core/text.hpp"

namespace kavelin_storage::journal {

namespace json = kavelin_core::json;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::Result;

namespace {

constexpr std::string_view kInvalidUtf8 = "Failed to serialize value to JSON: invalid UTF-8";

// Checks the whole text before writing, so a failure leaves out unchanged; a line with invalid
// UTF-8 could not be read back.
Result<void> append_string(std::string& out, std::string_view text) {
  if (!json::is_valid_utf8(text)) return fail(ErrorKind::StorageError, std::string(kInvalidUtf8));
  json::write_string(out, text);
  return {};
}

}  // namespace

// ---- Writing ----

Result<std::string> to_raw(std::string_view text) {
  std::string out;
  if (auto r = append_string(out, text); !r) return std::unexpected(std::move(r.error()));
  return out;
}
Result<std::string> to_raw(const std::string& text) { return to_raw(std::string_view(text)); }
Result<std::string> to_raw(const char* text) { return to_raw(std::string_view(text)); }

Result<std::string> to_raw(const std::optional<std::string>& text) {
  // An empty optional becomes the JSON literal null, which get_optional_raw later reads as absent.
  if (!text) return std::string("null");
  return to_raw(std::string_view(*text));
}

std::string to_raw(std::int32_t value) {
  std::string out;
  json::write_i64(out, value);
  return out;
}

std::string to_raw(std::uint32_t value) {
  std::string out;
  json::write_u64(out, value);
  return out;
}

Result<std::string> to_raw_text_map(const TextMap& map) {
  std::string out = "{";
  bool first = true;
  // Both the name and the text are checked, so an invalid byte in either fails the whole map.
  for (const auto& [name, text] : map) {
    if (!first) out += ',';
    first = false;
    if (auto r = append_string(out, name); !r) return std::unexpected(std::move(r.error()));
    out += ':';
    if (auto r = append_string(out, text); !r) return std::unexpected(std::move(r.error()));
  }
  out += '}';
  return out;
}

Result<std::string> to_raw_object(const RawMap& map) {
  std::string out = "{";
  bool first = true;
  // Only names are checked; each raw value is copied byte for byte, so the result is JSON only
  // when every value already is.
  for (const auto& [name, raw] : map) {
    if (!first) out += ',';
    first = false;
    if (auto r = append_string(out, name); !r) return std::unexpected(std::move(r.error()));
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

std::string to_raw_array(std::span<const std::string> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += values[i];
  }
  out += ']';
  return out;
}

std::string value_to_json(double value) {
  std::string out;
  json::write_f64_or_string(out, value);
  return out;
}

// ---- Reading ----

std::optional<__int128> parse_json_integer(std::string_view raw) {
  std::size_t i = 0;
  bool negative = false;
  // A lone "-" leaves nothing to read and fails at the next check; "-0" is accepted and yields 0.
  if (i < raw.size() && raw[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= raw.size()) return std::nullopt;
  // "0" passes, while "01" and "-01" fail.
  if (raw[i] == '0' && i + 1 != raw.size()) return std::nullopt;  // no leading zeros
  const std::size_t digits = raw.size() - i;
  if (digits > 38) return std::nullopt;  // 38 digits always fit in 127 bits
  __int128 value = 0;
  for (; i < raw.size(); ++i) {
    const char c = raw[i];
    // A ".", "e" or blank ends the parse with nothing, so fractions and exponents are never
    // integers here.
    if (c < '0' || c > '9') return std::nullopt;
    // With at most 38 digits the value stays below 10^38, inside the 128-bit range, so this step
    // cannot overflow.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

Result<std::string_view> get_raw(const RawMap& fields, std::string_view name) {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    return fail(ErrorKind::StorageError, "Missing field in journal log: key=" + std::string(name));
  }
  return std::string_view(it->second);
}

std::optional<std::string_view> get_optional_raw(const RawMap& fields, std::string_view name) {
  const auto it = fields.find(name);
  // A field present with the text null counts as absent, whereas get_raw returns "null" unchanged.
  if (it == fields.end() || it->second == "null") return std::nullopt;
  return std::string_view(it->second);
}

Result<std::uint32_t> get_u32(const RawMap& fields, std::string_view name) {
  auto raw = get_raw(fields, name);
  if (!raw) return std::unexpected(std::move(raw.error()));
  const auto v = parse_json_integer(*raw);
  // Checked on the 128-bit value, so "4294967296" and "-1" fail rather than wrapping, and "-0" is
  // 0 and passes.
  if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::StorageError, "Failed to parse u32 value: " + std::string(*raw));
  }
  return static_cast<std::uint32_t>(*v);
}

Result<std::int64_t> parse_i64_raw(std::string_view raw) {
  const auto v = parse_json_integer(raw);
  if (!v || *v < std::numeric_limits<std::int64_t>::min() ||
      *v > std::numeric_limits<std::int64_t>::max()) {
    return fail(ErrorKind::StorageError, "Failed to parse i64 value: " + std::string(raw));
  }
  return static_cast<std::int64_t>(*v);
}

Result<double> parse_f64_from_str(std::string_view text) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // These exact spellings are recognized first; anything else, other case forms included, is left
  // to kavelin_core::parse_f64.
  if (text == "nan" || text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf" || text == "INF" || text == "Infinity") return kInf;
  if (text == "-inf" || text == "-INF" || text == "-Infinity") return -kInf;
  const auto v = kavelin_core::parse_f64(text);
  if (!v) return fail(ErrorKind::StorageError, "Failed to parse f64 value: " + std::string(text));
  return *v;
}

Result<double> parse_f64_raw(std::string_view raw) {
  // A value that starts with a quote is decoded first, so the string "0.25" reads as 0.25; any
  // other raw text, such as null, goes to the float parser unchanged and fails there.
  if (!raw.empty() && raw.front() == '"') {
    const auto s = json::decode_string(raw);
    if (!s) return fail(ErrorKind::StorageError, "Failed to parse string as JSON");
    return parse_f64_from_str(*s);
  }
  return parse_f64_from_str(raw);
}

Result<std::vector<double>> parse_f64_vec_raw(std::span<const std::string> raws) {
  std::vector<double> out;
  out.reserve(raws.size());
  for (const auto& raw : raws) {
    auto v = parse_f64_raw(raw);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

Result<std::string> raw_value_to_plain_string(std::string_view raw) {
  auto s = json::decode_string(raw);
  if (!s) return fail(ErrorKind::StorageError, "Failed to parse value as string");
  return std::move(*s);
}

Result<std::optional<std::string>> get_optional_string(const RawMap& fields,
                                                       std::string_view name) {
  const auto raw = get_optional_raw(fields, name);
  if (!raw) return std::optional<std::string>();
  auto s = raw_value_to_plain_string(*raw);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> raw_value_to_attr_string(std::string_view raw) {
  // Only quoted text is decoded; numbers, objects, null and even an empty raw text come back byte
  // for byte.
  if (!raw.empty() && raw.front() == '"') return raw_value_to_plain_string(raw);
  return std::string(raw);
}

Result<std::optional<RawMap>> get_optional_raw_map(const RawMap& fields, std::string_view name) {
  const auto raw = get_optional_raw(fields, name);
  if (!raw) return std::optional<RawMap>();
  const auto doc = json::Document::parse(*raw);
  // A parse failure and a value of another kind, such as an array, give the same message naming
  // the field.
  if (!doc || !doc->root().is_object()) {
    return fail(ErrorKind::StorageError,
                "Failed to parse object from field: key=" + std::string(name));
  }
  RawMap out;
  for (const json::Member m : doc->root().members()) {
    // Each value keeps its own raw text, inner spacing included; insert_or_assign makes the later
    // of two equal keys win.
    out.insert_or_assign(std::string(m.key), std::string(m.value.raw()));
  }
  return std::optional<RawMap>(std::move(out));
}

Result<std::optional<RawVec>> get_optional_raw_vec(const RawMap& fields) {
  // Only the field named "values" is read as an array.
  constexpr std::string_view kName = "values";
  const auto raw = get_optional_raw(fields, kName);
  if (!raw) return std::optional<RawVec>();
  const auto doc = json::Document::parse(*raw);
  if (!doc || !doc->root().is_array()) {
    return fail(ErrorKind::StorageError,
                "Failed to parse array from field: key=" + std::string(kName));
  }
  RawVec out;
  out.reserve(doc->root().size());
  for (const json::Value v : doc->root().elements()) out.emplace_back(v.raw());
  return std::optional<RawVec>(std::move(out));
}

Result<kavelin_core::IntermediateValueMap> intermediate_values_from_raw(const RawMap& raw) {
  kavelin_core::IntermediateValueMap out;
  for (const auto& [name, value_raw] : raw) {
    std::string_view digits = name;
    // One leading "+" is dropped; a name that is only "+" then has no digits and fails.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t step = 0;
    bool ok = !digits.empty();
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      step = step * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after every digit, so step is at most 4294967295 before the next multiply and the
      // 64-bit arithmetic cannot overflow; "4294967296" fails on its last digit.
      if (step > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        break;
      }
    }
    if (!ok) return fail(ErrorKind::StorageError, "Failed to parse step as u32: " + name);
    auto v = parse_f64_raw(value_raw);
    if (!v) return std::unexpected(std::move(v.error()));
    // Names that spell the same step, such as "7" and "07", map to one key, and the one visited
    // last overwrites the other.
    out.insert_or_assign(static_cast<std::uint32_t>(step), *v);
  }
  return out;
}

}  // namespace kavelin_storage::journal
