// One journal record and its line in the journal file.
//
// A line is one JSON object: "op_code" first, "worker_id" second, then every further field, and a
// line end:  {"op_code":4,"worker_id":"<id>","study_id":0}\n
// Further fields travel as raw values: the exact text of one JSON value, copied byte for byte and
// never re-formatted (1.50 stays 1.50, the blanks inside an object stay).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kavelin_core/error.hpp"

namespace kavelin_storage::journal {

// Field name -> raw JSON text. Sorted, so lines and iteration are deterministic; readers never
// depend on the order.
using RawMap = std::map<std::string, std::string, std::less<>>;

struct JournalLog {
  std::string worker_id;
  RawMap fields;  // every member other than "op_code" and "worker_id"
  std::int32_t op_code = 0;

  bool operator==(const JournalLog&) const = default;
};

// Appends the line of one record, line end included.
// Preconditions (ProgramError otherwise): the worker id and the field names are valid UTF-8, no
// field is named "op_code" or "worker_id", and every raw value is one complete JSON value without a
// line feed -- a broken value would make the line, and with it every later line, unreadable.
void encode_log(std::string& out, const JournalLog& log);

// The text of one append: one line per record, in order, each ending with "\n".
std::string encode_logs(std::span<const JournalLog> logs);

// Reads one line (with or without its "\n", "\r\n" or "\r"). Blanks may surround the object and its
// tokens; members may come in any order; of two members of one name the later counts. Fails with
// StorageError "<reason> at line L column C": the scanner's reason, "invalid type: <found>, expected
// a journal log object" for a value that is not an object, "invalid type: ..., expected i32" or
// "invalid value: integer `N`, expected i32" for a bad "op_code", "invalid type: ..., expected a
// string" for a bad "worker_id", "Missing op_code in journal log", "Missing worker_id in journal log".
// L is `line_number`: the line's number in the journal file (from 1), where the caller knows it.
kavelin_core::Result<JournalLog> decode_log_line(std::string_view line, std::uint64_t line_number = 1);

}  // namespace kavelin_storage::journal
