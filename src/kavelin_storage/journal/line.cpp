/*
 * Turns journal records into one-line JSON objects and reads such lines back. encode_log writes
 * "op_code" and "worker_id" first, then each further field's escaped name and its raw text
 * unchanged, after checking that the line will still parse as one JSON object; encode_logs
 * concatenates these lines. decode_log_line strips the line end, parses with the core JSON
 * document and walks the members in order, so a later member of a name replaces an earlier one.
 * Each decode failure becomes a StorageError naming the file line and column.
 */
#include "kavelin_storage/journal/line.hpp"

#include <limits>
#include <optional>

#include "kavelin_core/json.hpp"

namespace kavelin_storage::journal {

namespace json = kavelin_core::json;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::ProgramError;
using kavelin_core::Result;

namespace {

// Reserved envelope names: encode_log refuses fields with these names, and decode_log_line stores
// them in the struct rather than in fields.
constexpr std::string_view kOpCode = "op_code";
constexpr std::string_view kWorkerId = "worker_id";

// The line-feed test is separate from the parse because a JSON parser accepts "\n" as a blank, yet
// such a value would split one record over two journal lines.
void check_raw_value(std::string_view name, std::string_view raw) {
  if (raw.find('\n') != std::string_view::npos || !json::Document::parse(raw)) {
    throw ProgramError("journal field '" + std::string(name) + "' holds no single JSON value");
  }
}

}  // namespace

void encode_log(std::string& out, const JournalLog& log) {
  // Checked before anything is appended, so a bad worker id leaves `out` untouched.
  if (!json::is_valid_utf8(log.worker_id)) throw ProgramError("journal worker id is not UTF-8");
  out += "{\"op_code\":";
  json::write_i64(out, log.op_code);
  out += ",\"worker_id\":";
  json::write_string(out, log.worker_id);
  // The map iterates by name, so one record always yields the same bytes.
  for (const auto& [name, raw] : log.fields) {
    if (name == kOpCode || name == kWorkerId || !json::is_valid_utf8(name)) {
      throw ProgramError("invalid journal field name");
    }
    check_raw_value(name, raw);
    out += ',';
    json::write_string(out, name);
    out += ':';
    // Copied verbatim: "1.50" stays "1.50", and blanks inside an object stay.
    out += raw;
  }
  // The single "\n" is what decode_log_line strips and what separates records in the file.
  out += "}\n";
}

// An empty span yields an empty string.
std::string encode_logs(std::span<const JournalLog> logs) {
  std::string out;
  for (const auto& log : logs) encode_log(out, log);
  return out;
}

Result<JournalLog> decode_log_line(std::string_view line, std::uint64_t line_number) {
  // The line holds no "\n" once its end is stripped, so the reader's position is always on its
  // line 1: the line's number in the file is the useful one.
  const auto failure = [&](const json::ParseError& e) {
    std::string text = e.message;
    text += " at line ";
    text += std::to_string(line_number);
    text += " column ";
    text += std::to_string(e.column);
    return fail(ErrorKind::StorageError, std::move(text));
  };
  // At most one "\n" and then one "\r" go, so "\n", "\r\n" and "\r" endings all decode alike.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  auto doc = json::Document::parse(line);
  if (!doc) return failure(doc.error());
  const json::Value root = doc->root();
  if (!root.is_object()) {
    return failure(doc->invalid_type(root, "a journal log object"));
  }

  JournalLog log;
  std::optional<std::int32_t> op_code;
  bool have_worker_id = false;
  for (const json::Member m : root.members()) {
    if (m.key == kOpCode) {
      const auto v = m.value.as_i64();
      // Range check on the i64: 2147483648 is an integer but exceeds i32, giving "invalid value";
      // 1.0 or "1" is not an integer, giving "invalid type".
      if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
          *v > std::numeric_limits<std::int32_t>::max()) {
        const auto err = m.value.is_integer()
                             ? doc->error_at(m.value, "invalid value: integer `" +
                                                          std::string(m.value.raw()) +
                                                          "`, expected i32")
                             : doc->invalid_type(m.value, "i32");
        return failure(err);
      }
      op_code = static_cast<std::int32_t>(*v);
    } else if (m.key == kWorkerId) {
      const auto s = m.value.as_string();
      if (!s) {
        return failure(doc->invalid_type(m.value, "a string"));
      }
      log.worker_id.assign(*s);
      have_worker_id = true;
    } else {
      // insert_or_assign keeps the later of two members with one name.
      log.fields.insert_or_assign(std::string(m.key), std::string(m.value.raw()));
    }
  }

  // Reading stops at the closing brace.
  const std::size_t close = root.offset() + root.raw().size() - 1;
  // Checked after the loop, so the position is the closing brace: for {"op_code":1} the offset is
  // 0 + 13 - 1 = 12, reported as column 13.
  if (!op_code) {
    return failure(json::error_at_offset(line, close, "Missing op_code in journal log"));
  }
  if (!have_worker_id) {
    return failure(json::error_at_offset(line, close, "Missing worker_id in journal log"));
  }
  log.op_code = *op_code;
  return log;
}

}  // namespace kavelin_storage::journal
