// Fuzz target of the JSON scanner and writer: parses the input, re-writes it compactly and
// re-parses, checking that nothing is lost or changed on the way.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "kavelin_core/json.hpp"

namespace json = kavelin_core::json;

namespace {

// Every invariant in this file goes through here. The message names the invariant that failed
// before the trap, so a crash report says which one.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json fuzz invariant broken: %s\n", what);
    __builtin_trap();  // a crash is how the fuzzer records a finding
  }
}

// Same shape, same decoded strings and keys, same number texts.
void check_same(json::Value a, json::Value b, int depth = 0) {
  // Caps the recursion of the comparison. A tree deeper than 600 levels counts as a broken
  // invariant rather than a stack overflow.
  check(depth <= 600, "depth");
  check(a.type() == b.type(), "type");
  switch (a.type()) {
    case json::Type::Null:
      return;
    case json::Type::Bool:
      check(a.as_bool() == b.as_bool(), "bool");
      return;
    case json::Type::Number:
      // Numbers are compared by their source text, not their value, because the compact writer
      // must copy number text byte for byte. For example, "1.50" must stay "1.50".
      check(a.raw() == b.raw(), "number text");
      return;
    case json::Type::String:
      check(a.as_string() == b.as_string(), "string");
      return;
    case json::Type::Array:
      check(a.size() == b.size(), "array size");
      for (std::size_t i = 0; i < a.size(); ++i) check_same(a.at(i), b.at(i), depth + 1);
      return;
    case json::Type::Object:
      check(a.size() == b.size(), "object size");
      // Members are compared by position, so the writer must keep both member order and duplicate
      // keys.
      for (std::size_t i = 0; i < a.size(); ++i) {
        const json::Member ma = a.member(i);
        const json::Member mb = b.member(i);
        check(ma.key == mb.key, "key");
        check_same(ma.value, mb.value, depth + 1);
      }
      return;
  }
}

// Every value's accessors agree with its source text.
void check_value(const json::Document& doc, json::Value v) {
  const std::string_view raw = v.raw();
  // The raw span must point into the document's own copy of the text at the value's offset, not
  // into some other buffer.
  check(raw.data() == doc.text().data() + v.offset(), "offset");
  check(!raw.empty(), "empty raw");
  switch (v.type()) {
    case json::Type::Null:
      check(raw == "null", "null text");
      break;
    case json::Type::Bool:
      check(raw == (*v.as_bool() ? "true" : "false"), "bool text");
      break;
    case json::Type::Number: {
      auto d = v.as_double();
      check(d.has_value() && !std::isnan(*d), "number as double");
      // A number is an integer exactly when its text has no '.', 'e' or 'E'.
      check(v.is_integer() == (raw.find_first_of(".eE") == std::string_view::npos), "integral");
      if (auto i = v.as_i64()) {
        check(v.is_integer(), "i64 of a non-integer");
        // Only integers strictly inside ±2^53 convert to double without rounding. For example,
        // 2^53 + 1 would round to 2^53, so the exact comparison is limited to that range.
        if (*i > -(std::int64_t{1} << 53) && *i < (std::int64_t{1} << 53)) {
          check(static_cast<double>(*i) == *d, "i64 vs double");
        }
      }
      if (auto u = v.as_u64()) check(v.is_integer(), "u64 of a non-integer");
      break;
    }
    case json::Type::String: {
      auto decoded = json::decode_string(raw);
      // Decoding the literal's raw text on its own must give the same content as the tree's
      // accessor, and that content must be valid UTF-8.
      check(decoded.has_value() && *decoded == *v.as_string(), "decode_string");
      check(json::is_valid_utf8(*v.as_string()), "string content utf-8");
      break;
    }
    case json::Type::Array:
      check(raw.front() == '[' && raw.back() == ']', "array brackets");
      for (json::Value e : v.elements()) check_value(doc, e);
      break;
    case json::Type::Object: {
      check(raw.front() == '{' && raw.back() == '}', "object braces");
      std::optional<json::Value> last;
      for (json::Member m : v.members()) {
        check(m.key_value.as_string() == m.key, "key value");
        check_value(doc, m.value);
      }
      // find returns the last member with a key, so looking up the last member's own key must land
      // on that very member's value, even when the key is duplicated.
      if (v.size() > 0) {
        const json::Member m = v.member(v.size() - 1);
        check(v.find(m.key) == m.value, "find gives the last member");
      }
      break;
    }
  }
}

void check_error(std::string_view text, const json::ParseError& e) {
  check(e.offset <= text.size(), "error offset");
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < e.offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  check(e.line == line && e.column == e.offset - line_start + 1, "error position");
  check(!e.message.empty(), "error message");
}

}  // namespace

// Runs once per input. A successful parse goes through the value, round-trip and compactness
// checks, and a failed one goes through check_error. Then, whatever the parse gave, the raw bytes
// go through the string writers and, when there are at least 8 of them, the float writer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto doc = json::Document::parse(text);
  if (!doc) {
    check_error(text, doc.error());
  } else {
    // The document must hold text equal to the whole input, since offsets and raw spans are
    // checked against it.
    check(doc->text() == text, "text copy");
    check_value(*doc, doc->root());
    std::string compact;
    // The compact form must parse back to the same tree. Writing that second tree again must give
    // byte-identical output, so the writer's output is a fixed point.
    json::write_value(compact, doc->root());
    auto again = json::Document::parse(compact);
    check(again.has_value(), "compact form parses");
    check_same(doc->root(), again->root());
    std::string compact2;
    json::write_value(compact2, again->root());
    check(compact == compact2, "compact form is stable");
    // Scans the compact text for blanks outside strings. A backslash skips the byte after it, so
    // an escaped quote inside a string does not end the string.
    bool in_string = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
      const char c = compact[i];
      if (in_string) {
        if (c == '\\') ++i;
        else if (c == '"') in_string = false;
      } else {
        check(c != ' ' && c != '\t' && c != '\r' && c != '\n', "blank outside strings");
        in_string = c == '"';
      }
    }
  }

  // Writer forms of the raw bytes.
  if (json::is_valid_utf8(text)) {
    // Only input that is valid UTF-8 is expected to come back unchanged through write_string and a
    // parse.
    std::string s;
    json::write_string(s, text);
    auto back = json::Document::parse(s);
    check(back.has_value() && back->root().as_string() == text, "string round trip");
  }
  // The lossy writer takes any bytes at all, and its output must still parse.
  std::string lossy;
  json::write_string_lossy(lossy, text);
  check(json::Document::parse(lossy).has_value(), "lossy string parses");

  // Reinterprets the first 8 input bytes as a double, so every bit pattern is tried, including
  // NaN, infinities and subnormals. memcpy avoids an unaligned read of the input.
  if (size >= 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data, 8);
    const double v = std::bit_cast<double>(bits);
    std::string f;
    json::write_f64(f, v);
    auto back = json::Document::parse(f);
    check(back.has_value(), "float form parses");
    if (std::isfinite(v)) {
      // A finite double must be written with a fraction or exponent and read back to the identical
      // bit pattern, including the sign of zero.
      check(!back->root().is_integer(), "float form is not an integer");
      check(std::bit_cast<std::uint64_t>(*back->root().as_double()) == bits, "float round trip");
    } else {
      // NaN and the infinities have no JSON number form and must come out as null.
      check(back->root().is_null(), "non-finite float as null");
    }
  }
  return 0;
}
