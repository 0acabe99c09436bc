/*
 * Converts between numbers and the text kept in NSGA-II trial and study attributes: generation
 * numbers, the name of a generation's parent-cache attribute, and JSON arrays of trial ids. Every
 * writer goes through append_u32, which gives plain decimal digits with no sign or padding.
 * parse_u32_array moves a Reader cursor through the array and hands each element to read_element.
 * Every refusal is built by the Reader, so it carries the line and column where reading stopped.
 * parse_generation is a separate, looser reader that allows one leading '+' and leading zeros but
 * no whitespace.
 */
#include "kavelin_sampler/nsgaii/parent_cache.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kavelin_sampler::nsgaii {

namespace {

// Appends without clearing out, so parent_cache_attr_name can write the digits straight after the
// prefix.
void append_u32(std::string& out, std::uint32_t value) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // ten digits always fit
  out.append(buf, end);
}

// Cursor over the text that knows its line and column for error messages.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }
  // peek has no bounds check, so callers test at_end first or use is_digit, which does.
  char peek() const { return text_[pos_]; }

  // Lines and columns count from 1. A newline moves to column 1 of the next line; any other byte,
  // '\t' and '\r' included, moves one column right.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++pos_;
  }

  void skip_whitespace() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      advance();
    }
  }

  bool is_digit() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  // The reported position is the cursor's current one, so for "[1,2" it is column 5, one past the
  // last character.
  std::unexpected<std::string> error(std::string_view what) const {
    std::string out(what);
    out += " at line ";
    out += std::to_string(line_);
    out += " column ";
    out += std::to_string(column_);
    return std::unexpected<std::string>(std::move(out));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
};

// One array element; the reader stands on its first character.
std::expected<std::uint32_t, std::string> read_element(Reader& r) {
  if (r.at_end()) return r.error("unexpected end of input inside the array");
  if (r.peek() == '-') return r.error("negative number where an unsigned integer was expected");
  if (!r.is_digit()) return r.error("expected an unsigned integer");
  // This copy is taken at the first digit, so an out-of-range error points at where the number
  // begins, as in "[4294967296]" reporting column 2.
  const Reader start = r;
  // A lone '0' is a valid number, and "0." still reaches the fraction check below; only a digit
  // after the 0 is refused here.
  if (r.peek() == '0') {
    r.advance();
    if (r.is_digit()) return r.error("leading zero in a number");
  }
  // kMax + 1 marks a number as too large. Once value reaches it, further digits keep it there, so
  // twenty 9s end at 4294967296 and never wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t value = 0;
  while (r.is_digit()) {
    // Saturate just above the range so long digit runs cannot overflow.
    value = std::min(value * 10 + static_cast<std::uint64_t>(r.peek() - '0'), kMax + 1);
    r.advance();
  }
  // A number followed directly by '.', 'e' or 'E' is refused before the range check, so "[1e3]"
  // reports column 3, where the 'e' stands.
  if (!r.at_end() && (r.peek() == '.' || r.peek() == 'e' || r.peek() == 'E')) {
    return r.error("fractional or exponent number where an unsigned integer was expected");
  }
  if (value > kMax) return start.error("number out of the unsigned 32-bit range");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string parent_cache_attr_name(std::uint32_t generation) {
  std::string out(kParentCachePrefix);
  append_u32(out, generation);
  return out;
}

std::string format_generation(std::uint32_t generation) {
  std::string out;
  append_u32(out, generation);
  return out;
}

// The range is checked after each digit, so value is at most 4294967295 before the next multiply
// and cannot wrap. "000000000000000000042" passes because the zeros keep value at 0.
std::optional<std::uint32_t> parse_generation(std::string_view text) {
  std::size_t i = 0;
  // Only one '+' is skipped: "+" alone then fails the size check, and "++1" fails on its second
  // '+'.
  if (i < text.size() && text[i] == '+') ++i;
  if (i == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string format_u32_array(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) out += ',';
    append_u32(out, ids[i]);
  }
  out += ']';
  return out;
}

// An empty array takes the early ']' branch. Otherwise each pass reads one element and then
// requires ',' or ']'. Whitespace after a comma is skipped before the trailing-comma check, so
// "[1, ]" is refused as well.
std::expected<std::vector<std::uint32_t>, std::string> parse_u32_array(std::string_view text) {
  Reader r(text);
  std::vector<std::uint32_t> ids;
  r.skip_whitespace();
  if (r.at_end()) return r.error("unexpected end of input, expected '['");
  if (r.peek() != '[') return r.error("expected '['");
  r.advance();
  r.skip_whitespace();
  if (r.at_end()) return r.error("unexpected end of input inside the array");
  if (r.peek() == ']') {
    r.advance();
  } else {
    while (true) {
      auto id = read_element(r);
      if (!id) return std::unexpected(std::move(id.error()));
      ids.push_back(*id);
      r.skip_whitespace();
      if (r.at_end()) return r.error("unexpected end of input inside the array");
      if (r.peek() == ']') {
        r.advance();
        break;
      }
      if (r.peek() != ',') return r.error("expected ',' or ']'");
      r.advance();
      r.skip_whitespace();
      // When the comma is the last character, the end of input is left to read_element, which
      // reports an unfinished array.
      if (!r.at_end() && r.peek() == ']') return r.error("trailing comma");
    }
  }
  r.skip_whitespace();
  // Only whitespace may follow the closing bracket, so "[1] [2]" is refused at the second '['.
  if (!r.at_end()) return r.error("trailing characters");
  return ids;
}

}  // namespace kavelin_sampler::nsgaii
