/*
 * Turns Distribution values into a JSON document {"attributes":{...},"name":"..."} and reads them
 * back, in two flavors that differ in strictness and error texts. distribution_to_json refuses
 * non-finite float fields and label text that is not UTF-8. distribution_to_json_sqlite always
 * produces a document and mends bad label text. Both writers share write_document, which emits the
 * attribute keys in one fixed order. json_to_distribution parses a document, picks the error texts
 * by flavor, rebuilds the distribution with its high snapped to the step grid, and for categorical
 * documents also returns the labels found in "choices".
 */
#include "kavelin_storage/distribution_json.hpp"

#include <cmath>

#include "kavelin_core/text.hpp"

namespace kavelin_storage {

using kavelin_core::CategoricalDistribution;
using kavelin_core::CategoryLabel;
using kavelin_core::Distribution;
using kavelin_core::ErrorKind;
using kavelin_core::FloatDistribution;
using kavelin_core::IntDistribution;
using kavelin_core::Result;
namespace json = kavelin_core::json;

namespace {

using Labels = std::optional<std::span<const CategoryLabel>>;

// Appends one label; `lossy` mends text that is not UTF-8 instead of reporting it.
bool write_label(std::string& out, const CategoryLabel& label, bool lossy) {
  // Only string labels can fail. Every other kind is written by write_category_label and always
  // succeeds.
  if (const std::string* s = label.as_string()) {
    if (lossy) {
      json::write_string_lossy(out, *s);
    } else {
      if (!json::is_valid_utf8(*s)) return false;
      json::write_string(out, *s);
    }
    return true;
  }
  write_category_label(out, label);
  return true;
}

// Writes the document; a float field that is not finite becomes null (the journal writer checks
// before calling). False when a label text is not UTF-8 and `lossy` is off.
bool write_document(std::string& out, const Distribution& distribution, Labels labels, bool lossy) {
  out += "{\"attributes\":";
  const char* name = "";
  if (const FloatDistribution* f = distribution.as_float()) {
    name = "FloatDistribution";
    out += "{\"high\":";
    json::write_f64(out, f->high);
    out += ",\"log\":";
    json::write_bool(out, f->log);
    out += ",\"low\":";
    json::write_f64(out, f->low);
    out += ",\"step\":";
    // A float without a step is written as "step":null. The reader treats null as having no step,
    // since float_step_of accepts only numbers and numeric strings.
    if (f->step) {
      json::write_f64(out, *f->step);
    } else {
      json::write_null(out);
    }
    out += '}';
  } else if (const IntDistribution* d = distribution.as_int()) {
    name = "IntDistribution";
    out += "{\"high\":";
    json::write_i64(out, d->high);
    out += ",\"log\":";
    json::write_bool(out, d->log);
    out += ",\"low\":";
    json::write_i64(out, d->low);
    out += ",\"step\":";
    json::write_i64(out, d->step);
    out += '}';
  } else {
    const CategoricalDistribution& c = *distribution.as_categorical();
    name = "CategoricalDistribution";
    out += "{\"choices\":[";
    // Without labels the choices are the indices 0 to cardinality-1; cardinality 3 gives [0,1,2].
    if (labels) {
      bool first = true;
      for (const CategoryLabel& label : *labels) {
        if (!first) out += ',';
        first = false;
        // On false, out holds a partial document; distribution_to_json discards it.
        if (!write_label(out, label, lossy)) return false;
      }
    } else {
      for (std::uint64_t i = 0; i < c.cardinality; ++i) {
        if (i != 0) out += ',';
        json::write_u64(out, i);
      }
    }
    out += "]}";
  }
  out += ",\"name\":";
  json::write_string(out, name);
  out += '}';
  return true;
}

// Error texts of one reader, in the order of the failures they name.
struct Messages {
  const char* name;
  const char* attributes;
  const char* float_low;
  const char* float_high;
  const char* float_log;
  const char* int_low;
  const char* int_high;
  const char* int_log;
  const char* size;
};

// The sqlite texts do not tell float from int failures; the journal texts name the kind.
constexpr Messages kSqliteMessages{
    "JSON serialization failed: missing 'name' field",
    "JSON serialization failed: missing 'attributes' field",
    "JSON serialization failed: invalid 'low' value",
    "JSON serialization failed: invalid 'high' value",
    "JSON serialization failed: invalid 'log' value",
    "JSON serialization failed: invalid 'low' value",
    "JSON serialization failed: invalid 'high' value",
    "JSON serialization failed: invalid 'log' value",
    "JSON serialization failed: invalid 'size' or 'choices'",
};

constexpr Messages kJournalMessages{
    "Failed to get name field from distribution JSON",
    "Failed to get attributes field from distribution JSON",
    "Failed to get low value from float distribution",
    "Failed to get high value from float distribution",
    "Failed to get log flag from float distribution",
    "Failed to get low value from int distribution",
    "Failed to get high value from int distribution",
    "Failed to get log flag from int distribution",
    "Failed to get size from categorical distribution",
};

// Wraps fail with the StorageError kind, the only kind this file reports.
std::unexpected<kavelin_core::Error> storage_error(std::string message,
                                                   kavelin_core::Location loc =
                                                       kavelin_core::Location::here()) {
  return kavelin_core::fail(ErrorKind::StorageError, std::move(message), loc);
}

std::optional<double> number_of(std::optional<json::Value> v) {
  if (!v) return std::nullopt;
  return v->as_double();
}

std::optional<bool> bool_of(std::optional<json::Value> v) {
  if (!v) return std::nullopt;
  return v->as_bool();
}

std::optional<std::int64_t> i64_of(std::optional<json::Value> v) {
  if (!v) return std::nullopt;
  return v->as_i64();
}

// "step" of a float document: a number, or a string that reads as a float; anything else is no step.
std::optional<double> float_step_of(std::optional<json::Value> v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->as_double();
  if (auto text = v->as_string()) {
    auto parsed = kavelin_core::parse_f64(*text);
    if (parsed) return *parsed;
  }
  return std::nullopt;
}

// "step" of an int document: an integer in range, or a string holding one; otherwise 1.
std::int64_t int_step_of(std::optional<json::Value> v) {
  if (!v) return 1;
  if (auto step = v->as_i64()) return *step;
  if (auto text = v->as_string()) {
    if (auto parsed = kavelin_core::parse_i64(*text)) return *parsed;
  }
  return 1;
}

}  // namespace

// Writes one label as a bare JSON scalar chosen by its kind: None becomes null.
void write_category_label(std::string& out, const CategoryLabel& label) {
  switch (label.kind()) {
    case CategoryLabel::Kind::Float:
      json::write_f64(out, *label.as_float());  // null when not finite
      return;
    case CategoryLabel::Kind::Int:
      json::write_i64(out, *label.as_int());
      return;
    case CategoryLabel::Kind::String:
      json::write_string(out, *label.as_string());
      return;
    case CategoryLabel::Kind::Bool:
      json::write_bool(out, *label.as_bool());
      return;
    case CategoryLabel::Kind::None:
      json::write_null(out);
      return;
  }
}

Result<std::string> distribution_to_json(const Distribution& distribution, Labels labels) {
  if (const FloatDistribution* f = distribution.as_float()) {
    // A separate field check comes first so the error names the field and its value; for example,
    // a low of infinity gives "Failed to convert low f64 to JSON: " followed by the plain form of
    // that value. Int fields need no such check.
    const auto refuse = [](const char* field, double v, kavelin_core::Location loc =
                                                            kavelin_core::Location::here()) {
      std::string message = "Failed to convert ";
      message += field;
      message += " f64 to JSON: ";
      message += kavelin_core::format_f64_plain(v);
      return storage_error(std::move(message), loc);
    };
    if (!std::isfinite(f->low)) return refuse("low", f->low);
    if (!std::isfinite(f->high)) return refuse("high", f->high);
    if (f->step && !std::isfinite(*f->step)) return refuse("step", *f->step);
  }
  std::string out;
  // A label text that is not UTF-8 would make a record no process can read back.
  if (!write_document(out, distribution, labels, /*lossy=*/false)) {
    return storage_error("Failed to serialize distribution to JSON");
  }
  return out;
}

std::string distribution_to_json_sqlite(const Distribution& distribution, Labels labels) {
  std::string out;
  // The result is not checked because with lossy on write_label always returns true, so
  // write_document cannot fail.
  write_document(out, distribution, labels, /*lossy=*/true);
  return out;
}

// A number that fits an int64 becomes an Int label, so 3 gives Int and 3.5 gives Float. Arrays and
// objects give nothing.
std::optional<CategoryLabel> value_to_category_label(json::Value value) {
  switch (value.type()) {
    case json::Type::Null:
      return CategoryLabel::none();
    case json::Type::Bool:
      return CategoryLabel::of_bool(*value.as_bool());
    case json::Type::Number:
      if (auto i = value.as_i64()) return CategoryLabel::of_int(*i);
      return CategoryLabel::of_float(*value.as_double());
    case json::Type::String:
      return CategoryLabel::of_string(std::string(*value.as_string()));
    case json::Type::Array:
    case json::Type::Object:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<DistributionDocument> json_to_distribution(std::string_view text,
                                                  DistributionJsonFlavor flavor) {
  const bool sqlite = flavor == DistributionJsonFlavor::Sqlite;
  const Messages& m = sqlite ? kSqliteMessages : kJournalMessages;

  // A parse failure keeps the parser's own text in the sqlite flavor; the journal flavor replaces
  // it with a fixed message.
  auto doc = json::Document::parse(text);
  if (!doc) {
    if (sqlite) return storage_error("JSON serialization failed: " + doc.error().to_string());
    return storage_error("Failed to parse distribution JSON");
  }
  const json::Value root = doc->root();
  const std::optional<json::Value> name_value = root.find("name");
  // The name must be a JSON string, not merely present.
  if (!name_value || !name_value->is_string()) return storage_error(m.name);
  const std::string_view name = *name_value->as_string();
  const std::optional<json::Value> attributes = root.find("attributes");
  if (!attributes || !attributes->is_object()) return storage_error(m.attributes);

  if (name == "FloatDistribution") {
    const auto low = number_of(attributes->find("low"));
    if (!low) return storage_error(m.float_low);
    const auto high = number_of(attributes->find("high"));
    if (!high) return storage_error(m.float_high);
    const auto log = bool_of(attributes->find("log"));
    if (!log) return storage_error(m.float_log);
    const auto step = float_step_of(attributes->find("step"));
    Distribution d = FloatDistribution{*low, *high, step, *log};
    // Only categorical documents carry labels; both numeric kinds return none.
    return DistributionDocument{kavelin_core::snap_high_to_grid(d), std::nullopt};
  }
  if (name == "IntDistribution") {
    const auto low = i64_of(attributes->find("low"));
    if (!low) return storage_error(m.int_low);
    const auto high = i64_of(attributes->find("high"));
    if (!high) return storage_error(m.int_high);
    const auto log = bool_of(attributes->find("log"));
    if (!log) return storage_error(m.int_log);
    // Unlike low, high and log, a bad or missing step is not an error: it falls back to 1.
    const std::int64_t step = int_step_of(attributes->find("step"));
    Distribution d = IntDistribution{*low, *high, step, *log};
    return DistributionDocument{kavelin_core::snap_high_to_grid(d), std::nullopt};
  }
  if (name == "CategoricalDistribution") {
    const std::optional<json::Value> size = attributes->find("size");
    const std::optional<json::Value> choices = attributes->find("choices");
    std::uint64_t cardinality = 0;
    // "size" wins over "choices". {"size":2,"choices":["a","b","c"]} gives cardinality 2 but three
    // labels. A size that is not an unsigned integer is an error even when choices would give a
    // count.
    if (size) {
      const auto n = size->as_u64();
      if (!n) return storage_error(m.size);
      cardinality = *n;
    } else if (choices && choices->is_array()) {
      cardinality = choices->size();
    } else {
      return storage_error(m.size);
    }
    DistributionDocument out{Distribution::categorical(cardinality), std::nullopt};
    if (choices && choices->is_array()) {
      std::vector<CategoryLabel> labels;
      labels.reserve(choices->size());
      for (json::Value element : choices->elements()) {
        // Array and object elements are dropped, so [1,[2],3] gives cardinality 3 but only two
        // labels.
        if (auto label = value_to_category_label(element)) labels.push_back(std::move(*label));
      }
      out.labels = std::move(labels);
    }
    return out;
  }
  std::string message;
  // The sqlite text quotes the unknown name; the journal text appends it bare.
  if (sqlite) {
    message = "JSON serialization failed: unknown distribution name '";
    message += name;
    message += '\'';
  } else {
    message = "Unknown distribution type: ";
    message += name;
  }
  return storage_error(std::move(message));
}

}  // namespace kavelin_storage
