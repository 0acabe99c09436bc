/*
 * Parses JSON text into a flat vector of nodes, reads values from it, and writes JSON text. The
 * parser keeps its own stack of open containers, so deep nesting does not recurse. Finished values
 * wait in a scratch vector; when a container closes, its children move as one contiguous block
 * into the node vector. The container's own node then goes back into scratch as a child of its
 * parent. A Document owns the copied text, the nodes and an arena of decoded strings, and each
 * Value is a pointer to that state plus a node index. The writers append to a caller's string, and
 * Writer checks the order of keys, values and brackets.
 */
#include "kavelin_core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "kavelin_core/error.hpp"
#include "kavelin_core/text.hpp"

namespace kavelin_core::json {

namespace {

// One value of the flat tree. Children of a container are stored contiguously (an object's as key,
// value pairs), so a container records only where they start and how many there are.
struct Node {
  Type type;
  std::uint8_t flags;  // Bool: the value; Number: integral; String: content decoded into the arena
  std::uint32_t begin;  // source span [begin, end)
  std::uint32_t end;
  std::uint32_t a;  // String: content offset (text or arena); container: first child
  std::uint32_t b;  // String: content length; Array: element count; Object: member count
};

// The two flags share bit 1 but are read only on Number and String nodes, so they never clash.
constexpr std::uint8_t kIntegral = 1;
constexpr std::uint8_t kInArena = 1;

}  // namespace

struct Value::Impl {
  std::string text;
  std::vector<Node> nodes;
  std::string arena;  // decoded content of strings that held escapes
  // Index of the top-level value, which parse appends last.
  std::uint32_t root = 0;

  const Node& node(std::uint32_t i) const { return nodes[i]; }
  std::string_view content(const Node& n) const {
    // A string with no escape points into the text: `"ab"` starting at offset 5 has a = 6 and b =
    // 2.
    const std::string& base = (n.flags & kInArena) ? arena : text;
    return std::string_view(base).substr(n.a, n.b);
  }
};

namespace {

// Only the four JSON white-space characters count; form feed or vertical tab is an error.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex character, which read_hex4 turns into a fault.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is not
// one.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to 0: they are either continuation bytes
  // or start overlong or out-of-range sequences.
  const unsigned char c = s[i];
  // Each check tests the bound before it reads, so a sequence cut off by the end of input gives 0.
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte of at least 0xA0 after 0xE0 rejects overlong three-byte forms.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte of at most 0x9F after 0xED rejects encoded surrogates U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte of at least 0x90 after 0xF0 rejects overlong four-byte forms.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte of at most 0x8F after 0xF4 caps code points at U+10FFFF.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Encodes a code point no larger than U+10FFFF. For example, U+00E9 gives 0xC0 | 3 = C3, then 0x80
// | 0x29 = A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A scanner failure before line and column are known.
struct Fault {
  // Points into the text being scanned. to_error turns the offset into line and column only when a
  // fault is reported.
  const char* message;
  std::size_t offset;
};

constexpr const char* kEofValue = "unexpected end of input while parsing a value";
constexpr const char* kEofString = "unexpected end of input while parsing a string";
constexpr const char* kEofNumber = "unexpected end of input while parsing a number";
constexpr const char* kEofArray = "unexpected end of input while parsing an array";
constexpr const char* kEofObject = "unexpected end of input while parsing an object";

// Reads the four hex digits of a \u escape whose 'u' is at s[i]; the code unit or a fault.
std::expected<std::uint32_t, Fault> read_hex4(std::string_view s, std::size_t i) {
  // Reads s[i+1] to s[i+4], most significant digit first: "00e9" gives 0xE9.
  std::uint32_t unit = 0;
  for (std::size_t k = 1; k <= 4; ++k) {
    // A cut-off escape is reported at the end of input, not at the escape.
    if (i + k >= s.size()) return std::unexpected(Fault{kEofString, s.size()});
    const int h = hex_value(s[i + k]);
    if (h < 0) return std::unexpected(Fault{"invalid unicode escape", i + k});
    unit = unit * 16 + static_cast<std::uint32_t>(h);
  }
  return unit;
}

// Scans the string literal whose opening quote is at s[pos]. On success pos is past the closing
// quote. The content is left in the text when it held no escape (content_off/len name it there);
// otherwise it is decoded to the end of `arena` (in_arena set).
struct StringSpan {
  // An offset into the text when in_arena is false, otherwise into the arena.
  std::size_t off;
  std::size_t len;
  bool in_arena;
};

std::expected<StringSpan, Fault> scan_string(std::string_view s, std::size_t& pos,
                                             std::string& arena) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Skips the opening quote, which the caller has already checked.
  std::size_t i = pos + 1;
  const std::size_t start = i;
  bool decoding = false;
  std::size_t arena_start = 0;
  // Bytes from `run` up to the current position are plain and are copied in one append at the next
  // escape or at the closing quote.
  std::size_t run = i;  // start of the bytes not yet copied while decoding
  for (;;) {
    // Plain ASCII run.
    while (i < n && u[i] >= 0x20 && u[i] < 0x80 && u[i] != '"' && u[i] != '\\') ++i;
    if (i >= n) return std::unexpected(Fault{kEofString, n});
    const unsigned char c = u[i];
    if (c == '"') {
      pos = i + 1;
      // With no escape, the content is a span of the text just after the opening quote.
      if (!decoding) return StringSpan{start, i - start, false};
      // Copies the plain bytes after the last escape before the span is measured.
      arena.append(s.data() + run, i - run);
      return StringSpan{arena_start, arena.size() - arena_start, true};
    }
    // Raw control bytes, such as a literal newline, are not allowed in a string.
    if (c < 0x20) return std::unexpected(Fault{"control character in a string", i});
    // A non-ASCII byte is checked as a whole sequence. It is then copied with its run if the
    // string is being decoded.
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(u, n, i);
      if (len == 0) return std::unexpected(Fault{"invalid UTF-8", i});
      i += len;
      continue;
    }
    // Backslash.
    if (!decoding) {
      // Decoding starts at the first backslash. arena_start marks this string's part, because the
      // arena already holds earlier decoded strings.
      decoding = true;
      arena_start = arena.size();
    }
    arena.append(s.data() + run, i - run);
    if (i + 1 >= n) return std::unexpected(Fault{kEofString, n});
    const char e = s[i + 1];
    switch (e) {
      case '"': arena += '"'; break;
      case '\\': arena += '\\'; break;
      case '/': arena += '/'; break;
      case 'b': arena += '\b'; break;
      case 'f': arena += '\f'; break;
      case 'n': arena += '\n'; break;
      case 'r': arena += '\r'; break;
      case 't': arena += '\t'; break;
      case 'u': {
        auto unit = read_hex4(s, i + 1);
        if (!unit) return std::unexpected(unit.error());
        std::uint32_t cp = *unit;
        std::size_t next = i + 6;
        // A low surrogate with no high one before it is rejected.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(Fault{"unpaired surrogate in a unicode escape", i});
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          if (next >= n) return std::unexpected(Fault{kEofString, n});
          if (s[next] != '\\') {
            return std::unexpected(Fault{"unpaired surrogate in a unicode escape", i});
          }
          if (next + 1 >= n) return std::unexpected(Fault{kEofString, n});
          if (s[next + 1] != 'u') {
            return std::unexpected(Fault{"unpaired surrogate in a unicode escape", i});
          }
          auto low = read_hex4(s, next + 1);
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(Fault{"unpaired surrogate in a unicode escape", i});
          }
          // Combines the pair into one code point: D83D then DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          next += 6;
        }
        append_utf8(arena, cp);
        i = next;
        // The next run starts after the escape, so its bytes are not copied twice.
        run = i;
        continue;
      }
      default:
        return std::unexpected(Fault{"invalid escape sequence", i + 1});
    }
    // Every other escape is two bytes long.
    i += 2;
    run = i;
  }
}

// Scans a number starting at s[pos] ('-' or a digit). On success pos is past it.
std::expected<bool, Fault> scan_number(std::string_view s, std::size_t& pos) {
  const std::size_t n = s.size();
  std::size_t i = pos;
  bool integral = true;
  // The caller has seen '-' or a digit here. A lone "-" at the end is an end-of-input fault, and
  // "-a" is an invalid number.
  if (s[i] == '-') ++i;
  if (i >= n) return std::unexpected(Fault{kEofNumber, n});
  if (s[i] == '0') {
    ++i;
    // A leading zero may not be followed by a digit, so "01" fails at the '1'.
    if (i < n && is_digit(s[i])) return std::unexpected(Fault{"invalid number", i});
  } else if (is_digit(s[i])) {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return std::unexpected(Fault{"invalid number", i});
  }
  if (i < n && s[i] == '.') {
    integral = false;
    ++i;
    // "1." at the end of input is cut off; "1.e5" fails at the 'e'.
    if (i >= n) return std::unexpected(Fault{kEofNumber, n});
    if (!is_digit(s[i])) return std::unexpected(Fault{"invalid number", i});
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    // The exponent sign is optional, but at least one digit must follow it.
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n) return std::unexpected(Fault{kEofNumber, n});
    if (!is_digit(s[i])) return std::unexpected(Fault{"invalid number", i});
    while (i < n && is_digit(s[i])) ++i;
  }
  pos = i;
  // True only when there was neither a fraction nor an exponent, so "1e2" and "1.0" are not
  // integral.
  return integral;
}

std::pair<std::uint32_t, std::uint32_t> line_column(std::string_view text, std::size_t offset) {
  // An offset past the end is clamped, so end-of-input faults point just after the last byte.
  if (offset > text.size()) offset = text.size();
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<std::uint32_t>(offset - line_start + 1)};
}

ParseError to_error(std::string_view text, const Fault& fault) {
  return error_at_offset(text, fault.offset, fault.message);
}

// An open container: whether it is an object, where its children start in scratch, and the offset
// of its opening bracket.
struct Frame {
  bool object;
  std::uint32_t scratch_start;
  std::uint32_t begin;
};

void append_u64_digits(std::string& out, std::uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 20 digits always fit
  out.append(buf, end);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ParseError

std::string ParseError::to_string() const {
  std::string out = message;
  out += " at line ";
  append_u64_digits(out, line);
  out += " column ";
  append_u64_digits(out, column);
  return out;
}

ParseError error_at_offset(std::string_view text, std::size_t offset, std::string message) {
  auto [line, column] = line_column(text, offset);
  ParseError e;
  e.message = std::move(message);
  // The offset is clamped in the same way line_column clamps it.
  e.offset = std::min(offset, text.size());
  e.line = line;
  e.column = column;
  return e;
}

// ---------------------------------------------------------------------------------------------
// Document

Document::Document(std::unique_ptr<Value::Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Value::Impl is a complete type, which destroying the unique_ptr requires.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

// A Value holds the raw impl pointer, so it stays usable only while this Document lives.
Value Document::root() const { return Value(impl_.get(), impl_->root); }
std::string_view Document::text() const { return impl_->text; }

ParseError Document::error_at(Value v, std::string message) const {
  // Matching the impl pointer makes sure the offset is read against the text it came from.
  if (v.impl_ != impl_.get()) throw ProgramError("json::Document::error_at: value of another document");
  return error_at_offset(impl_->text, v.offset(), std::move(message));
}

// Builds messages such as "invalid type: integer `3`, expected a string".
ParseError Document::invalid_type(Value v, std::string_view expected) const {
  std::string message = "invalid type: ";
  message += v.describe();
  message += ", expected ";
  message += expected;
  return error_at(v, std::move(message));
}

std::expected<Document, ParseError> Document::parse(std::string_view input, ParseOptions options) {
  // Offsets and counts are stored as uint32, so larger inputs are refused before any scanning,
  // with no position set.
  if (input.size() >= std::numeric_limits<std::uint32_t>::max()) {
    ParseError e;
    e.message = "input too large";
    return std::unexpected(std::move(e));
  }
  auto impl = std::make_unique<Value::Impl>();
  // Copies the input, so string views into the text outlive the caller's buffer.
  impl->text.assign(input);
  const std::string_view s = impl->text;
  const std::size_t n = s.size();
  std::vector<Node>& nodes = impl->nodes;
  std::string& arena = impl->arena;

  std::vector<Node> scratch;  // finished values whose container is still open
  std::vector<Frame> frames;
  // Rough sizes that spare most regrowth on short texts such as journal lines.
  nodes.reserve(n / 8 + 4);
  scratch.reserve(32);
  frames.reserve(8);
  std::size_t pos = 0;
  auto fail_at = [&](const char* message, std::size_t offset) {
    return std::unexpected(to_error(s, Fault{message, offset}));
  };
  auto skip_ws = [&] {
    while (pos < n && is_ws(s[pos])) ++pos;
  };
  // The size check above keeps every offset inside uint32.
  auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };

  // Value expects a value, Key expects an object key, and After follows a finished value or sits
  // on the closing bracket of an empty container.
  enum class State { Value, Key, After };
  State state = State::Value;
  skip_ws();
  for (;;) {
    if (state == State::Value) {
      if (pos >= n) {
        // An end-of-input fault is named after the innermost open container.
        const char* what = frames.empty() ? kEofValue : frames.back().object ? kEofObject : kEofArray;
        return fail_at(what, n);
      }
      const char c = s[pos];
      if (c == '{' || c == '[') {
        // frames.size() counts the open containers, so a max_depth of 2 allows "[[1]]" but not
        // "[[[1]]]".
        if (frames.size() >= options.max_depth) return fail_at("nesting too deep", pos);
        const bool object = c == '{';
        // Every node pushed to scratch after this point is a child of the new container.
        frames.push_back(Frame{object, u32(scratch.size()), u32(pos)});
        ++pos;
        skip_ws();
        if (pos >= n) return fail_at(object ? kEofObject : kEofArray, n);
        // pos stays on the bracket; the After state consumes it and builds the empty container
        // node.
        if (s[pos] == (object ? '}' : ']')) {
          // Empty container: closed below by the After state.
          state = State::After;
          continue;
        }
        state = object ? State::Key : State::Value;
        continue;
      }
      const std::size_t begin = pos;
      if (c == '"') {
        auto span = scan_string(s, pos, arena);
        if (!span) return std::unexpected(to_error(s, span.error()));
        // Scalars wait in scratch until the enclosing container closes or parsing ends.
        scratch.push_back(Node{Type::String, span->in_arena ? kInArena : std::uint8_t{0}, u32(begin),
                               u32(pos), u32(span->off), u32(span->len)});
      } else if (c == '-' || is_digit(c)) {
        auto integral = scan_number(s, pos);
        if (!integral) return std::unexpected(to_error(s, integral.error()));
        scratch.push_back(Node{Type::Number, *integral ? kIntegral : std::uint8_t{0}, u32(begin),
                               u32(pos), 0, 0});
      } else if (c == 't' || c == 'f' || c == 'n') {
        // The literal is matched byte by byte: "tru" at the end is an end-of-input fault, and
        // "trux" fails at 'x'.
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        for (std::size_t k = 0; k < word.size(); ++k) {
          if (pos + k >= n) return fail_at(kEofValue, n);
          if (s[pos + k] != word[k]) return fail_at("invalid literal", pos + k);
        }
        pos += word.size();
        const Type t = c == 'n' ? Type::Null : Type::Bool;
        // The flag is 1 only for true; false and null store 0.
        scratch.push_back(Node{t, static_cast<std::uint8_t>(c == 't'), u32(begin), u32(pos), 0, 0});
      } else {
        return fail_at("expected a value", pos);
      }
      skip_ws();
      state = State::After;
      continue;
    }

    if (state == State::Key) {
      // pos is inside an object, white space skipped, not at the end.
      if (s[pos] != '"') return fail_at("expected a string key", pos);
      const std::size_t begin = pos;
      auto span = scan_string(s, pos, arena);
      if (!span) return std::unexpected(to_error(s, span.error()));
      // The key is pushed just before its value, so an object's children alternate key, value.
      scratch.push_back(Node{Type::String, span->in_arena ? kInArena : std::uint8_t{0}, u32(begin),
                             u32(pos), u32(span->off), u32(span->len)});
      skip_ws();
      if (pos >= n) return fail_at(kEofObject, n);
      if (s[pos] != ':') return fail_at("expected ':'", pos);
      ++pos;
      skip_ws();
      state = State::Value;
      continue;
    }

    // After a value (or at the closing bracket of an empty container); white space skipped.
    if (frames.empty()) break;
    Frame& f = frames.back();
    if (pos >= n) return fail_at(f.object ? kEofObject : kEofArray, n);
    const char close = f.object ? '}' : ']';
    const char c = s[pos];
    if (c == ',') {
      ++pos;
      skip_ws();
      if (pos >= n) return fail_at(f.object ? kEofObject : kEofArray, n);
      // "[1,]" fails at the ']'.
      if (s[pos] == close) return fail_at("trailing comma", pos);
      state = f.object ? State::Key : State::Value;
      continue;
    }
    if (c != close) return fail_at(f.object ? "expected ',' or '}'" : "expected ',' or ']'", pos);
    ++pos;
    // Closing [1,[2]] first moves 2 to nodes[0] and leaves scratch as [1, Array(a=0,b=1)]. The
    // outer close moves both nodes to nodes[1..2], and the root is appended as nodes[3].
    const std::size_t first = nodes.size();
    const std::size_t count = scratch.size() - f.scratch_start;
    nodes.insert(nodes.end(), scratch.begin() + f.scratch_start, scratch.end());
    scratch.resize(f.scratch_start);
    scratch.push_back(Node{f.object ? Type::Object : Type::Array, 0, f.begin, u32(pos), u32(first),
                           u32(f.object ? count / 2 : count)});
    frames.pop_back();
    skip_ws();
    state = State::After;
  }
  // Only white space may follow the top-level value; that white space was skipped after it.
  if (pos != n) return fail_at("trailing characters", pos);
  // At this point scratch holds exactly the top-level value.
  nodes.push_back(scratch.back());
  impl->root = u32(nodes.size() - 1);
  return Document(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Value

Type Value::type() const { return impl_->node(index_).type; }

// The exact source spelling: "1.50" stays "1.50", and strings keep their quotes and escapes.
std::string_view Value::raw() const {
  const Node& n = impl_->node(index_);
  return std::string_view(impl_->text).substr(n.begin, n.end - n.begin);
}

std::size_t Value::offset() const { return impl_->node(index_).begin; }

std::optional<bool> Value::as_bool() const {
  const Node& n = impl_->node(index_);
  if (n.type != Type::Bool) return std::nullopt;
  return n.flags != 0;
}

// Decided by syntax alone, so "2.0" is not an integer.
bool Value::is_integer() const {
  const Node& n = impl_->node(index_);
  return n.type == Type::Number && (n.flags & kIntegral);
}

namespace {
// The whole text must parse. A value out of the type's range, such as "9223372036854775808" for
// int64, gives nullopt.
template <class T>
std::optional<T> integer_of(std::string_view raw) {
  T v{};
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_integer()) return std::nullopt;
  return integer_of<std::int64_t>(raw());
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_integer()) return std::nullopt;
  const std::string_view r = raw();
  if (r == "-0") return 0;  // from_chars refuses any sign for unsigned types
  return integer_of<std::uint64_t>(r);
}

std::optional<std::uint32_t> Value::as_u32() const {
  if (!is_integer()) return std::nullopt;
  const std::string_view r = raw();
  // Handled apart for the same reason as in as_u64.
  if (r == "-0") return 0;
  return integer_of<std::uint32_t>(r);
}

std::optional<double> Value::as_double() const {
  if (type() != Type::Number) return std::nullopt;
  auto v = parse_f64(raw());
  if (!v) return std::nullopt;  // unreachable: the scanner admits only numbers parse_f64 reads
  return *v;
}

std::optional<std::string_view> Value::as_string() const {
  const Node& n = impl_->node(index_);
  if (n.type != Type::String) return std::nullopt;
  // The content without quotes and with escapes decoded.
  return impl_->content(n);
}

std::size_t Value::size() const {
  const Node& n = impl_->node(index_);
  // Scalars report 0.
  return (n.type == Type::Array || n.type == Type::Object) ? n.b : 0;
}

Value Value::at(std::size_t i) const {
  const Node& n = impl_->node(index_);
  if (n.type != Type::Array || i >= n.b) throw ProgramError("json::Value::at: not an element");
  // Children are contiguous, so element i sits at the first child plus i.
  return Value(impl_, n.a + static_cast<std::uint32_t>(i));
}

Member Value::member(std::size_t i) const {
  const Node& n = impl_->node(index_);
  if (n.type != Type::Object || i >= n.b) throw ProgramError("json::Value::member: not a member");
  // Member i's key is at a + 2i and its value directly after it.
  const std::uint32_t k = n.a + 2 * static_cast<std::uint32_t>(i);
  return Member{impl_->content(impl_->node(k)), Value(impl_, k), Value(impl_, k + 1)};
}

std::optional<Value> Value::find(std::string_view key) const {
  const Node& n = impl_->node(index_);
  if (n.type != Type::Object) return std::nullopt;
  // Searches from the last member backward, so with a duplicate key the last occurrence wins.
  for (std::uint32_t i = n.b; i-- > 0;) {
    const std::uint32_t k = n.a + 2 * i;
    if (impl_->content(impl_->node(k)) == key) return Value(impl_, k + 1);
  }
  return std::nullopt;
}

std::string Value::describe() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return *as_bool() ? "boolean `true`" : "boolean `false`";
    case Type::Number:
      return std::string(is_integer() ? "integer `" : "floating point `") + std::string(raw()) + "`";
    case Type::String: {
      std::string out = "string ";
      write_string(out, *as_string());
      return out;
    }
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  // Reached only with a type outside the enumeration.
  return {};
}

Value::ElementRange Value::elements() const {
  // A non-array gives an empty range rather than an error.
  return ElementRange(*this, type() == Type::Array ? size() : 0);
}

Value::MemberRange Value::members() const {
  return MemberRange(*this, type() == Type::Object ? size() : 0);
}

// ---------------------------------------------------------------------------------------------
// Free readers

std::expected<std::string, ParseError> decode_string(std::string_view literal) {
  // An empty literal reports end of input at offset 0.
  if (literal.empty()) return std::unexpected(error_at_offset(literal, 0, kEofValue));
  if (literal.front() != '"') return std::unexpected(error_at_offset(literal, 0, "expected a string"));
  std::string arena;
  std::size_t pos = 0;
  auto span = scan_string(literal, pos, arena);
  if (!span) return std::unexpected(to_error(literal, span.error()));
  // The literal must be exactly one string, with nothing after the closing quote.
  if (pos != literal.size()) {
    return std::unexpected(error_at_offset(literal, pos, "trailing characters"));
  }
  if (span->in_arena) return arena;
  return std::string(literal.substr(span->off, span->len));
}

bool is_valid_utf8(std::string_view text) {
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII bytes pass one at a time; other bytes must form whole sequences.
    if (u[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(u, n, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Writing

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only quote, backslash and bytes below 0x20 are escaped; bytes of 0x80 and above are copied
    // unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Valid text is written as it is. Otherwise each byte that starts no valid sequence becomes
// U+FFFD, and scanning resumes at the next byte.
void write_string_lossy(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    write_string(out, text);
    return;
  }
  const auto* u = reinterpret_cast<const unsigned char*>(text.data());
  std::string mended;
  mended.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    if (u[i] < 0x80) {
      mended += text[i++];
      continue;
    }
    const std::size_t len = utf8_sequence(u, text.size(), i);
    if (len == 0) {
      // The UTF-8 form of U+FFFD.
      mended += "\xEF\xBF\xBD";
      ++i;
    } else {
      mended.append(text.data() + i, len);
      i += len;
    }
  }
  write_string(out, mended);
}

void write_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void write_u64(std::string& out, std::uint64_t v) { append_u64_digits(out, v); }

void write_f64(std::string& out, double v) {
  // NaN and infinities become null, which JSON has in place of such numbers.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char buf[40];
  // The shortest digits that round-trip: 1234.5 gives "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;  // 40 bytes hold any double
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  char digits[20];
  std::size_t k = 0;
  // Keeps the mantissa digits without the point: "12345", with k = 5.
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exponent = 0;
  {
    std::string_view ex = sci.substr(e_pos + 1);
    const bool negative = ex.front() == '-';
    if (ex.front() == '+' || ex.front() == '-') ex.remove_prefix(1);
    // "03" becomes 3, and "-04" becomes -4 after the sign is applied.
    std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
    if (negative) exponent = -exponent;
  }
  // Exponents from -5 to 15 use fixed notation. For example, 1234.5 has point 4, so it prints
  // "1234.5", and 100 prints "100.0". 0.00012 has point -3, so it prints "0." then "000" then
  // "12".
  if (exponent >= -5 && exponent <= 15) {
    const int point = exponent + 1;  // digits before the decimal point
    const int nd = static_cast<int>(k);
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, k);
    } else if (point >= nd) {
      out.append(digits, k);
      out.append(static_cast<std::size_t>(point - nd), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits + point, k - static_cast<std::size_t>(point));
    }
    return;
  }
  // Other values keep the exponent form: 1e20 prints "1e+20" and 1.5e-7 prints "1.5e-7".
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits + 1, k - 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  append_u64_digits(out, static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent));
}

void write_f64_or_string(std::string& out, double v) {
  // Non-finite values are written as the strings "NaN", "Infinity" and "-Infinity" instead of
  // null.
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    write_f64(out, v);
  }
}

void write_value(std::string& out, Value v) {
  // Iterative, so any depth the scanner admitted is written without recursion.
  struct Open {
    Value container;
    // Index of the next child to write.
    std::size_t next;
  };
  std::vector<Open> stack;
  auto write_scalar_or_open = [&](Value x) {
    switch (x.type()) {
      case Type::Null:
      case Type::Bool:
      case Type::Number:
        // Scalars are copied from the source, so numbers keep their original spelling.
        out += x.raw();
        return;
      case Type::String:
        write_string(out, *x.as_string());
        return;
      case Type::Array:
        out += '[';
        stack.push_back(Open{x, 0});
        return;
      case Type::Object:
        out += '{';
        stack.push_back(Open{x, 0});
        return;
    }
  };
  write_scalar_or_open(v);
  while (!stack.empty()) {
    Open& top = stack.back();
    // The container is copied, because pushing a child below can reallocate the stack.
    const Value c = top.container;
    const bool object = c.type() == Type::Object;
    if (top.next == c.size()) {
      out += object ? '}' : ']';
      stack.pop_back();
      continue;
    }
    // next is advanced before the child is written, because after a push `top` may no longer be
    // valid.
    const std::size_t i = top.next++;
    if (i != 0) out += ',';
    if (object) {
      const Member m = c.member(i);
      write_string(out, m.key);
      out += ':';
      write_scalar_or_open(m.value);  // may invalidate `top`
    } else {
      write_scalar_or_open(c.at(i));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

void Writer::before_value() {
  // At the top level, only one value may be written.
  if (frames_.empty()) {
    if (wrote_top_) throw ProgramError("json::Writer: a second top-level value");
    wrote_top_ = true;
    return;
  }
  switch (frames_.back()) {
    case Frame::ObjectKey:
      throw ProgramError("json::Writer: a value where a key is due");
    case Frame::ObjectValue:
      // The value fills the pending key; the comma before the next member is written by key().
      frames_.back() = Frame::ObjectKey;
      return;
    case Frame::Array:
      // first_ runs parallel to frames_ and holds whether the container has no child yet.
      if (!first_.back()) out_ += ',';
      first_.back() = false;
      return;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  frames_.push_back(Frame::ObjectKey);
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // A pending key that never got its value keeps the object from closing.
  if (frames_.empty() || frames_.back() != Frame::ObjectKey) {
    throw ProgramError("json::Writer: end_object without an open object awaiting a key");
  }
  out_ += '}';
  frames_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back(Frame::Array);
  first_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  if (frames_.empty() || frames_.back() != Frame::Array) {
    throw ProgramError("json::Writer: end_array without an open array");
  }
  out_ += ']';
  frames_.pop_back();
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (frames_.empty() || frames_.back() != Frame::ObjectKey) {
    throw ProgramError("json::Writer: a key outside an object or where a value is due");
  }
  // A comma goes before every key but the first in an object.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  write_string(out_, name);
  out_ += ':';
  // The next call must supply the value for this key.
  frames_.back() = Frame::ObjectValue;
  return *this;
}

Writer& Writer::null() {
  before_value();
  write_null(out_);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  write_bool(out_, v);
  return *this;
}

Writer& Writer::i64(std::int64_t v) {
  before_value();
  write_i64(out_, v);
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  before_value();
  write_u64(out_, v);
  return *this;
}

Writer& Writer::f64(double v) {
  before_value();
  write_f64(out_, v);
  return *this;
}

Writer& Writer::f64_or_string(double v) {
  before_value();
  write_f64_or_string(out_, v);
  return *this;
}

Writer& Writer::string(std::string_view v) {
  before_value();
  write_string(out_, v);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  // The text is appended without any check of its syntax.
  out_ += json;
  return *this;
}

}  // namespace kavelin_core::json
