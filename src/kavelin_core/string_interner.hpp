// The process-wide string interner and interned names.
//
// Attribute names travel as small ids. A text interned once keeps its id and its storage until the
// process ends, so the text of an id can be handed out as a view valid for the rest of the process.
// Ids are dense from 0 in first-interning order and valid within one process only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kavelin_core/sync.hpp"

namespace kavelin_core {

class InternedString {
 public:
  // The id of the text, interning a copy if it is new (the "new" constructor of an interned name).
  // Program error "too many interned strings" beyond 2^32 texts.
  static InternedString intern(std::string_view text);
  // The same as intern; the owned text is released afterwards (the interner keeps its own copy).
  static InternedString from(std::string text);
  // The id of an already interned text, or nothing. Never interns: use it for lookups, so that a
  // key that is merely looked up is not kept for the life of the process.
  static std::optional<InternedString> find(std::string_view text);
  // Rebuilds an id handed out earlier by this process (program error when it is not one).
  static InternedString from_id(std::uint32_t id);

  // The text; valid for the rest of the process.
  std::string_view as_str() const;
  std::uint32_t id() const { return id_; }

  // "InternedString(5)"
  std::string debug_string() const;

  bool operator==(const InternedString&) const = default;
  auto operator<=>(const InternedString&) const = default;  // by id, NOT by text

 private:
  explicit InternedString(std::uint32_t id) : id_(id) {}
  std::uint32_t id_;
};

// An interner's state. The process has one (interner()); tests may make their own.
class StringInterner {
 public:
  // Id of the text, interning it when new (reader lookup first, then a second lookup under the
  // writer side so that concurrent interning of one new text yields one id).
  std::uint32_t intern(std::string_view text);
  std::optional<std::uint32_t> find(std::string_view text);
  // The text of an id; program error when the id was never handed out.
  std::string_view get(std::uint32_t id);
  std::size_t size();

 private:
  struct State {
    std::deque<std::string> strings;  // deque: appending never moves the stored texts
    std::unordered_map<std::string_view, std::uint32_t> map;  // views into `strings`
  };
  RwLock<State> state_;
};

// The interner of the process, created on first use from any thread.
StringInterner& interner();

}  // namespace kavelin_core

template <>
struct std::hash<kavelin_core::InternedString> {
  std::size_t operator()(const kavelin_core::InternedString& s) const noexcept {
    return std::hash<std::uint32_t>{}(s.id());
  }
};
