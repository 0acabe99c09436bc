// Category labels, attribute keys and attribute maps.
//
// A categorical parameter is stored as the index of its choice; the choices themselves are stored
// once per study as system attributes "category_labels:" + name + ":" + index, each holding the
// label's text form (CategoryLabel::serialize).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kavelin_core/string_interner.hpp"

namespace kavelin_core {

// The value of one categorical choice.
class CategoryLabel {
 public:
  enum class Kind : std::uint8_t { Float = 0, Int = 1, String = 2, Bool = 3, None = 4 };
  // Alternatives in the order of Kind.
  using Value = std::variant<double, std::int64_t, std::string, bool, std::monostate>;

  CategoryLabel() : value_(std::monostate{}) {}  // None
  static CategoryLabel of_float(double v) { return CategoryLabel(Value(std::in_place_index<0>, v)); }
  static CategoryLabel of_int(std::int64_t v) { return CategoryLabel(Value(std::in_place_index<1>, v)); }
  static CategoryLabel of_string(std::string v) {
    return CategoryLabel(Value(std::in_place_index<2>, std::move(v)));
  }
  static CategoryLabel of_bool(bool v) { return CategoryLabel(Value(std::in_place_index<3>, v)); }
  static CategoryLabel none() { return CategoryLabel(); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Value& value() const { return value_; }
  // The payload, or null when the label is of another kind.
  const double* as_float() const { return std::get_if<0>(&value_); }
  const std::int64_t* as_int() const { return std::get_if<1>(&value_); }
  const std::string* as_string() const { return std::get_if<2>(&value_); }
  const bool* as_bool() const { return std::get_if<3>(&value_); }
  bool is_none() const { return value_.index() == 4; }

  // Same kind and equal payload; floats by value (NaN never equal, 0.0 equals -0.0), texts by bytes.
  bool operator==(const CategoryLabel& other) const;

  // The stored text form: "f:0x" + the 16 lower-case hex digits of the float's bits, "i:" + decimal,
  // "s:" + the text unchanged, "true"/"false", "None".
  std::string serialize() const;

  // Reads a stored text form; nothing when it is unreadable (not an error):
  //  "None", "true", "false" exactly; texts shorter than two bytes absent;
  //  "f:0x" + hex bits (optional "+", any case, leading zeros, at most 64 significant bits) or
  //  "f:" + a decimal float (parse_f64 grammar); a text starting "f:0x" whose hex part fails is absent;
  //  "i:" + a signed 64-bit decimal (parse_i64); "s:" + any text (possibly empty); otherwise absent.
  static std::optional<CategoryLabel> deserialize(std::string_view text);

  // "Float(1.5)", "Int(-5)", "String(\"a\")", "Bool(true)", "None".
  std::string debug_string() const;

 private:
  explicit CategoryLabel(Value v) : value_(std::move(v)) {}
  Value value_;
};

// Element-by-element label equality of two lists. Program error when the lengths differ.
bool equal_same_length(std::span<const CategoryLabel> a, std::span<const CategoryLabel> b);

// Whether two labels are stored alike, so that a value indexing one reads back as the other: same
// kind and payload, floats by their bits (0.0 and -0.0 differ, a NaN matches a NaN of the same
// bits). Decides whether choices are the labels a study holds.
bool stored_alike(const CategoryLabel& a, const CategoryLabel& b);
// The same count, and each label stored alike with the one at its place.
bool stored_alike(std::span<const CategoryLabel> a, std::span<const CategoryLabel> b);

// A user or system attribute name. Compared and hashed by kind and interned id (no text comparison).
struct AttrKey {
  enum class Kind : std::uint8_t { User = 0, System = 1 };
  Kind kind;
  InternedString name;

  // Interning constructors.
  static AttrKey user(std::string_view name) { return {Kind::User, InternedString::intern(name)}; }
  static AttrKey system(std::string_view name) {
    return {Kind::System, InternedString::intern(name)};
  }
  // Non-interning lookups: nothing when the name was never interned (so no map can hold the key).
  static std::optional<AttrKey> find_user(std::string_view name);
  static std::optional<AttrKey> find_system(std::string_view name);

  bool is_user() const { return kind == Kind::User; }
  bool is_system() const { return kind == Kind::System; }

  bool operator==(const AttrKey&) const = default;

  // "User(InternedString(5))", "System(InternedString(2))"
  std::string debug_string() const;
};

}  // namespace kavelin_core

template <>
struct std::hash<kavelin_core::AttrKey> {
  std::size_t operator()(const kavelin_core::AttrKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.kind) << 32) | k.name.id());
  }
};

namespace kavelin_core {

// Attributes of a study or trial: user and system attributes together, told apart by the key.
using AttrMap = std::unordered_map<AttrKey, std::string>;

// System attributes "category_labels:" + name + ":" + i -> label text form, for each label at index
// i. An empty list gives an empty map.
AttrMap category_labels_to_attrs(std::string_view param_name, std::span<const CategoryLabel> labels);

// The n labels stored for a parameter at indexes 0..n-1, or nothing when one of them is missing or
// unreadable. n == 0 gives an empty list. Labels beyond n-1 are not looked at. Never interns.
std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs,
                                                              std::string_view param_name,
                                                              std::uint64_t n);

// The attribute name of label i of a parameter: "category_labels:" + name + ":" + i.
std::string category_label_attr_name(std::string_view param_name, std::uint64_t index);

// The parameter name of a label attribute name ("category_labels:" + name + ":" + decimal index),
// or nothing for any other name.
std::optional<std::string_view> category_label_param(std::string_view attr_name);

}  // namespace kavelin_core
