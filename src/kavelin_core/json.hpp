// Strict JSON scanner and compact writer for the stored formats (journal lines, distribution
// documents, the NSGA-II parent cache).
//
// The scanner accepts exactly RFC 8259 text in UTF-8: one value, optionally surrounded by blanks,
// tabs, carriage returns and line feeds; nothing else after it. It builds a flat value tree in which
// every value keeps the exact bytes it was read from (`Value::raw`), so a stored value can be passed
// on byte for byte (1.50 stays 1.50, inner blanks of an object stay). Objects keep every member in
// source order, duplicates included; `Value::find` returns the LAST member of a key, so "the later
// one counts" is the default reading.
//
// Errors carry a fixed text and the position where reading stopped: `ParseError::to_string()` gives
// "<message> at line L column C" (lines from 1, counted by "\n"; columns from 1, counted in bytes;
// at the end of the input the column is one past the last byte).
//
// The writer produces the compact form every stored format uses: no blanks, strings with only the
// minimal escapes (\" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx in lower-case hex, all
// else as it is), integers in plain decimal, floats in the shortest form that reads back (see
// write_f64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavelin_core::json {

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Document;
struct Member;

// A read-only handle to one value of a Document. Cheap to copy; valid while its Document lives
// (moving the Document keeps it valid). A default-constructed Value is invalid: only `valid()` and
// comparison may be called on it.
class Value {
 public:
  Value() = default;
  bool valid() const { return impl_ != nullptr; }

  Type type() const;
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_number() const { return type() == Type::Number; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }

  // The exact source bytes of the value, from its first to its last byte (quotes of a string,
  // brackets of a container included; no surrounding white space).
  std::string_view raw() const;
  // Byte offset of the value's first byte in Document::text().
  std::size_t offset() const;

  // Bool: its value; other types: nothing.
  std::optional<bool> as_bool() const;

  // Number written without fraction and exponent ("-0" and "18446744073709551616" included).
  bool is_integer() const;
  // An integer number within the range; nothing for other numbers, other types or out of range.
  std::optional<std::int64_t> as_i64() const;
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::uint32_t> as_u32() const;
  // Any number as the nearest 64-bit float (integers too); beyond the float range +-inf, below it
  // +-0. Nothing for other types.
  std::optional<double> as_double() const;

  // String: its decoded content (escapes resolved; valid UTF-8). Other types: nothing.
  std::optional<std::string_view> as_string() const;

  // Array: number of elements; object: number of members (duplicates counted); else 0.
  std::size_t size() const;
  // Array element i. ProgramError unless an array with i < size().
  Value at(std::size_t i) const;
  // Object member i in source order. ProgramError unless an object with i < size().
  Member member(std::size_t i) const;
  // Object: the value of the last member whose decoded key equals `key`; nothing when there is none
  // or this is not an object.
  std::optional<Value> find(std::string_view key) const;

  // What the value is, for "invalid type" messages: "null", "boolean `true`", "integer `5`",
  // "floating point `1.5`" (the source text of the number), "string \"abc\"" (decoded content,
  // quotes and backslashes escaped), "sequence", "map".
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b) {
    return a.impl_ == b.impl_ && a.index_ == b.index_;
  }

  // Ranges over the elements of an array and the members of an object (empty for other types).
  class ElementRange;
  class MemberRange;
  ElementRange elements() const;
  MemberRange members() const;

 private:
  friend class Document;
  struct Impl;
  Value(const Impl* impl, std::uint32_t index) : impl_(impl), index_(index) {}
  const Impl* impl_ = nullptr;
  std::uint32_t index_ = 0;
};

struct Member {
  std::string_view key;  // decoded
  Value key_value;       // the key as a string value (its raw text and offset)
  Value value;
};

class Value::ElementRange {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Value operator*() const { return owner_.at(i_); }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    friend class ElementRange;
    iterator(Value owner, std::size_t i) : owner_(owner), i_(i) {}
    Value owner_;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(owner_, 0); }
  iterator end() const { return iterator(owner_, n_); }
  std::size_t size() const { return n_; }

 private:
  friend class Value;
  ElementRange(Value owner, std::size_t n) : owner_(owner), n_(n) {}
  Value owner_;
  std::size_t n_;
};

class Value::MemberRange {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const { return owner_.member(i_); }
    iterator& operator++() { ++i_; return *this; }
    iterator operator++(int) { iterator t = *this; ++i_; return t; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
   private:
    friend class MemberRange;
    iterator(Value owner, std::size_t i) : owner_(owner), i_(i) {}
    Value owner_;
    std::size_t i_ = 0;
  };
  iterator begin() const { return iterator(owner_, 0); }
  iterator end() const { return iterator(owner_, n_); }
  std::size_t size() const { return n_; }

 private:
  friend class Value;
  MemberRange(Value owner, std::size_t n) : owner_(owner), n_(n) {}
  Value owner_;
  std::size_t n_;
};

// A failed parse, or a fault a caller finds in a parsed value (Document::error_at).
struct ParseError {
  std::string message;      // e.g. "expected ',' or '}'", without the position
  std::size_t offset = 0;   // byte offset where reading stopped
  std::uint32_t line = 1;
  std::uint32_t column = 1;

  // "<message> at line L column C"
  std::string to_string() const;
};

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused ("nesting too deep"), so that no reader or
  // writer of a tree can run out of stack.
  std::uint32_t max_depth = 512;
};

// Scanner messages (the texts a ParseError carries):
//   "unexpected end of input while parsing a value" (/ a string / a number / an array / an object),
//   "expected a value", "expected ':'", "expected ',' or ']'", "expected ',' or '}'",
//   "expected a string key", "trailing comma", "trailing characters", "invalid number",
//   "invalid literal", "invalid escape sequence", "invalid unicode escape",
//   "unpaired surrogate in a unicode escape", "expected a string" (decode_string only),
//   "control character in a string", "invalid UTF-8", "nesting too deep", "input too large".
class Document {
 public:
  // Parses one JSON value. The text is copied: the Document does not refer to the caller's buffer.
  static std::expected<Document, ParseError> parse(std::string_view text, ParseOptions options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  Value root() const;
  // The parsed text (a copy of the input).
  std::string_view text() const;

  // An error positioned at the first byte of `v` (which must belong to this document).
  ParseError error_at(Value v, std::string message) const;
  // "invalid type: <v.describe()>, expected <expected>", positioned at the first byte of `v`.
  ParseError invalid_type(Value v, std::string_view expected) const;

 private:
  explicit Document(std::unique_ptr<Value::Impl> impl);
  std::unique_ptr<Value::Impl> impl_;
};

// Line and column (both from 1; column in bytes) of a byte offset of `text`.
ParseError error_at_offset(std::string_view text, std::size_t offset, std::string message);

// Decodes one JSON string literal (quotes included, nothing around it) to its content.
std::expected<std::string, ParseError> decode_string(std::string_view literal);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// ---- Writing. Each function appends to `out`. ----

// A JSON string with the minimal escapes. `text` must be valid UTF-8 (the stored formats are
// UTF-8); its bytes are copied as they are, so invalid input gives text the scanner refuses.
void write_string(std::string& out, std::string_view text);
// write_string for text that may not be valid UTF-8: each byte that does not begin a well-formed
// sequence is written as U+FFFD, so the result always reads back.
void write_string_lossy(std::string& out, std::string_view text);
void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
inline void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void write_null(std::string& out) { out += "null"; }

// The stored float form: shortest digits that read back to the same 64-bit value. Integral values
// keep ".0" (1.0, 1500.0); a value whose decimal exponent lies in -5..15 is written without an
// exponent (0.00001, 0.015, 123.25, 1000000000000000.0); others as the digits with a point after the
// first when there are more, "e", the exponent's sign and digits (1e+16, 1.5e-7, 2.5e+300). Zero is
// 0.0, negative zero -0.0. A NaN or infinite value is written as null (callers that must refuse it
// check first).
void write_f64(std::string& out, double v);
// write_f64 for finite values; NaN, +inf and -inf as the strings "NaN", "Infinity", "-Infinity".
void write_f64_or_string(std::string& out, double v);

// The value re-written compactly: containers without white space, members in source order (duplicates
// kept), strings re-escaped minimally, numbers as their source text.
void write_value(std::string& out, Value v);

// Builds one compact JSON text, inserting the commas and colons. Misuse (a value where a key is due,
// ending the wrong container, ...) is a ProgramError.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);  // inside an object, before each value

  Writer& null();
  Writer& boolean(bool v);
  Writer& i64(std::int64_t v);
  Writer& u64(std::uint64_t v);
  Writer& f64(double v);                // write_f64 (null when not finite)
  Writer& f64_or_string(double v);      // write_f64_or_string
  Writer& string(std::string_view v);
  // `json` must be one complete JSON value; copied byte for byte.
  Writer& raw(std::string_view json);

  // True when every container begun has been ended and one top-level value was written.
  bool complete() const { return frames_.empty() && wrote_top_; }

 private:
  void before_value();
  enum class Frame : std::uint8_t { ObjectKey, ObjectValue, Array };
  std::string& out_;
  std::vector<Frame> frames_;
  std::vector<bool> first_;
  bool wrote_top_ = false;
};

}  // namespace kavelin_core::json
