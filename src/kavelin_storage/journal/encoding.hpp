// The forms of the values inside journal records, and the functions that write and read them.
//
// Writers turn each value into raw JSON text when they build a record; the replay reads each field
// back from its raw text. Every reading failure is a StorageError with the message given below
// ({} is the text named).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/error.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_storage/journal/line.hpp"

namespace kavelin_storage::journal {

// A list of raw JSON texts.
using RawVec = std::vector<std::string>;
// Name -> text (attribute maps before they are written).
using TextMap = std::map<std::string, std::string, std::less<>>;

// ---- Writing: compact JSON, strings with the minimal escapes, floats in the shortest form. ----

// A JSON string. StorageError "Failed to serialize value to JSON: invalid UTF-8" when the text is
// not valid UTF-8: such a line could never be read back, by any process.
kavelin_core::Result<std::string> to_raw(std::string_view text);
kavelin_core::Result<std::string> to_raw(const std::string& text);
kavelin_core::Result<std::string> to_raw(const char* text);
// null, or a JSON string.
kavelin_core::Result<std::string> to_raw(const std::optional<std::string>& text);
// A JSON integer.
std::string to_raw(std::int32_t value);
std::string to_raw(std::uint32_t value);
// An object of strings, members in the map's order.
kavelin_core::Result<std::string> to_raw_text_map(const TextMap& map);
// An object whose members are the raw values as they are.
kavelin_core::Result<std::string> to_raw_object(const RawMap& map);
// An array of the raw values.
std::string to_raw_array(std::span<const std::string> values);

// A float value: a JSON number when finite (shortest form), else the JSON string "NaN", "Infinity"
// or "-Infinity". Returns the raw text.
std::string value_to_json(double value);

// ---- Reading record fields. ----

// The field's raw value; "Missing field in journal log: key={}". JSON null comes back as "null".
kavelin_core::Result<std::string_view> get_raw(const RawMap& fields, std::string_view name);
// The raw value, or nothing when the field is missing or exactly null.
std::optional<std::string_view> get_optional_raw(const RawMap& fields, std::string_view name);
// A JSON integer from 0 to 4294967295; "Failed to parse u32 value: {}" with the raw text.
kavelin_core::Result<std::uint32_t> get_u32(const RawMap& fields, std::string_view name);
// A JSON integer in the signed 64-bit range (no fraction, no exponent);
// "Failed to parse i64 value: {}" with the raw text.
kavelin_core::Result<std::int64_t> parse_i64_raw(std::string_view raw);
// A JSON string is decoded ("Failed to parse string as JSON") and its content read by
// parse_f64_from_str; any other raw text is read by parse_f64_from_str as it is.
kavelin_core::Result<double> parse_f64_raw(std::string_view raw);
// "nan"/"NaN", "inf"/"INF"/"Infinity", "-inf"/"-INF"/"-Infinity", else the decimal float grammar
// (sign, digits with an optional point, exponent; inf, infinity, nan in any case);
// "Failed to parse f64 value: {}" with the text.
kavelin_core::Result<double> parse_f64_from_str(std::string_view text);
// Each element by parse_f64_raw, in order; the first failure is returned.
kavelin_core::Result<std::vector<double>> parse_f64_vec_raw(std::span<const std::string> raws);
// get_optional_raw, then raw_value_to_plain_string.
kavelin_core::Result<std::optional<std::string>> get_optional_string(const RawMap& fields,
                                                                     std::string_view name);
// The decoded content of a JSON string; "Failed to parse value as string" for any other raw text.
kavelin_core::Result<std::string> raw_value_to_plain_string(std::string_view raw);
// A JSON string gives its content (raw_value_to_plain_string); any other raw text comes back byte
// for byte (numbers, true, false, null, objects, arrays); an empty raw text gives "".
kavelin_core::Result<std::string> raw_value_to_attr_string(std::string_view raw);
// The members of a JSON object field as raw values (the later of two equal names counts), or
// nothing when the field is missing or null; "Failed to parse object from field: key={}".
kavelin_core::Result<std::optional<RawMap>> get_optional_raw_map(const RawMap& fields,
                                                                 std::string_view name);
// The elements of the "values" array field as raw values, or nothing when it is missing or null;
// "Failed to parse array from field: key=values".
kavelin_core::Result<std::optional<RawVec>> get_optional_raw_vec(const RawMap& fields);
// Step (an optional "+", then decimal digits, at most 4294967295) -> value (parse_f64_raw).
// "Failed to parse step as u32: {}" with the name; the first failure ends the conversion. Names
// of one step ("7", "07") leave the one visited last.
kavelin_core::Result<kavelin_core::IntermediateValueMap> intermediate_values_from_raw(
    const RawMap& raw);

// ---- Helpers shared with the replay. ----

// A raw text that is exactly a JSON integer (an optional "-", then "0" or digits without a leading
// zero), as a 128-bit value; nothing for any other text or beyond 39 digits.
std::optional<__int128> parse_json_integer(std::string_view raw);

}  // namespace kavelin_storage::journal
