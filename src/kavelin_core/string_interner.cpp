/*
 * Maps texts to dense 32-bit ids and back under a reader-writer lock. intern looks up under the
 * shared side first, and only on a miss takes the exclusive side, checks again and appends. Texts
 * live in a deque, so the map's view keys and every view handed out stay valid as it grows.
 * InternedString holds only an id and sends each call to the process-wide interner.
 */
#include "kavelin_core/string_interner.hpp"

#include <limits>

namespace kavelin_core {

namespace {
// The interner's lock guards only lookups and inserts, which do not fail; a poisoned one means the
// process is already broken.
[[noreturn]] void interner_poisoned() { throw ProgramError("string interner lock poisoned"); }
}  // namespace

std::uint32_t StringInterner::intern(std::string_view text) {
  {
    auto state = state_.read();
    if (!state) interner_poisoned();
    if (auto it = (*state)->map.find(text); it != (*state)->map.end()) return it->second;
  }
  auto state = state_.write();
  if (!state) interner_poisoned();
  State& s = **state;
  // Another thread may have interned the same text between the release of the read lock and this
  // write lock; without this second lookup the text would get a second id.
  if (auto it = s.map.find(text); it != s.map.end()) return it->second;  // interned meanwhile
  if (s.strings.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw ProgramError("too many interned strings");
  }
  // The new id is the current count: after texts 0, 1 and 2, the next one gets 3, which keeps ids
  // dense.
  const auto id = static_cast<std::uint32_t>(s.strings.size());
  s.strings.emplace_back(text);
  // The key views the stored copy rather than the caller's text, which may no longer exist once
  // this returns.
  s.map.emplace(std::string_view(s.strings.back()), id);
  return id;
}

std::optional<std::uint32_t> StringInterner::find(std::string_view text) {
  auto state = state_.read();
  if (!state) interner_poisoned();
  if (auto it = (*state)->map.find(text); it != (*state)->map.end()) return it->second;
  return std::nullopt;
}

std::string_view StringInterner::get(std::uint32_t id) {
  auto state = state_.read();
  if (!state) interner_poisoned();
  if (id >= (*state)->strings.size()) throw ProgramError("interned string id out of range");
  return (*state)->strings[id];
}

std::size_t StringInterner::size() {
  auto state = state_.read();
  if (!state) interner_poisoned();
  return (*state)->strings.size();
}

StringInterner& interner() {
  // Never destroyed: texts are handed out as views valid until the process ends, also to code that
  // runs during static destruction.
  static StringInterner* const instance = new StringInterner();
  return *instance;
}

InternedString InternedString::intern(std::string_view text) {
  return InternedString(interner().intern(text));
}

InternedString InternedString::from(std::string text) { return intern(text); }

std::optional<InternedString> InternedString::find(std::string_view text) {
  if (auto id = interner().find(text)) return InternedString(*id);
  return std::nullopt;
}

InternedString InternedString::from_id(std::uint32_t id) {
  if (id >= interner().size()) throw ProgramError("interned string id out of range");
  return InternedString(id);
}

std::string_view InternedString::as_str() const { return interner().get(id_); }

std::string InternedString::debug_string() const {
  return "InternedString(" + std::to_string(id_) + ")";
}

}  // namespace kavelin_core
