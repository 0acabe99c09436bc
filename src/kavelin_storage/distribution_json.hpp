// The distribution document: how both persistent storages record a parameter's Distribution (and the
// choices of a categorical one) as JSON, so another process can rebuild it.
//
// Shape: {"attributes":{...},"name":"FloatDistribution"|"IntDistribution"|"CategoricalDistribution"}
//   float:       "high", "log", "low", "step" (number or null)
//   int:         "high", "log", "low", "step" (integers)
//   categorical: "choices" (array of labels, or the indices 0..n-1); "size" is read, never written
// Written compactly, members in ascending byte order of their keys, floats by json::write_f64.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/json.hpp"

namespace kavelin_storage {

// Which storage reads or writes: the two differ in their error texts and in how a writer treats a
// float bound or step that is not finite.
enum class DistributionJsonFlavor : std::uint8_t { Sqlite, Journal };

// A document read back: the distribution and, for a categorical document whose "choices" is an
// array, the labels read from it (possibly fewer than the cardinality, see value_to_category_label).
struct DistributionDocument {
  kavelin_core::Distribution distribution;
  std::optional<std::vector<kavelin_core::CategoryLabel>> labels;
};

// Journal writer. `labels`, when given, become "choices" whatever their number; otherwise a
// categorical writes the indices 0..n-1. A float bound or step that is NaN or infinite is refused
// with StorageError "Failed to convert low f64 to JSON: {}" (high, step likewise; {} is "NaN",
// "inf" or "-inf"; bounds examined before the step) and nothing is written.
kavelin_core::Result<std::string> distribution_to_json(
    const kavelin_core::Distribution& distribution,
    std::optional<std::span<const kavelin_core::CategoryLabel>> labels = std::nullopt);

// SQLite writer: as distribution_to_json, but a float bound or step that is not finite is written as
// null, so it never fails. The storage passes exactly n labels or none.
std::string distribution_to_json_sqlite(
    const kavelin_core::Distribution& distribution,
    std::optional<std::span<const kavelin_core::CategoryLabel>> labels = std::nullopt);

// Reads a document (either flavor's writing, members in any order, extra members ignored, the later
// of two equal keys counting). Stepped floats and ints come back with high snapped onto the grid.
// Every failure is StorageError with the flavor's text:
//   Sqlite: "JSON serialization failed: {scanner error}", "... missing 'name' field",
//           "... missing 'attributes' field", "... unknown distribution name '{}'",
//           "... invalid 'low' value" ('high', 'log'), "... invalid 'size' or 'choices'"
//   Journal: "Failed to parse distribution JSON", "Failed to get name field from distribution JSON",
//           "Failed to get attributes field from distribution JSON", "Unknown distribution type: {}",
//           "Failed to get low value from float distribution" (high / log flag; int likewise),
//           "Failed to get size from categorical distribution"
kavelin_core::Result<DistributionDocument> json_to_distribution(std::string_view text,
                                                                DistributionJsonFlavor flavor);

// A JSON value as a category label: a number with a fraction or exponent -> Float; an integer in the
// signed 64-bit range -> Int, beyond it -> Float (nearest); string -> String; true/false -> Bool;
// null -> None; an array or object -> nothing (skipped).
std::optional<kavelin_core::CategoryLabel> value_to_category_label(kavelin_core::json::Value value);

// Appends one label in the written form: finite Float as a float number, NaN or infinite Float as
// null, Int as an integer, String as a string, Bool as true/false, None as null.
void write_category_label(std::string& out, const kavelin_core::CategoryLabel& label);

}  // namespace kavelin_storage
