// Category-label lists that a stored trial value indexes, held by a storage that reads its labels
// from elsewhere (a backend, a Python object), so that they are not read again.
//
// Labels that a stored value indexes never change (core_trial.hpp, write_with_choices): a held list
// stays right. A list is taken in only from a fresh read made while a trial the storage holds
// records values for the parameter; until then the labels may still be written, or replaced by new
// choices in another process, and every read must go to where they are kept.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"

namespace kavelin_core {

// Every label stored in the attributes for the parameter, from index 0 up to the first one missing
// or unreadable. Never interns.
std::vector<CategoryLabel> stored_category_labels(const AttrMap& attrs, std::string_view param_name);

class IndexedLabels {
 public:
  using Answer = std::optional<std::vector<CategoryLabel>>;

  // The answer of the held list to a count (its first n labels; none when it is shorter), or
  // nothing when no list of the parameter is held.
  std::optional<Answer> find(std::uint32_t study_id, std::string_view name, std::uint64_t n) const;
  // The answer of `stored` (stored_category_labels, just read) to a count. The list is held from
  // now on when it is not empty and `indexed`: a trial of the study records values for the name.
  Answer take(std::uint32_t study_id, std::string_view name, std::vector<CategoryLabel> stored,
              bool indexed, std::uint64_t n);
  // Drops the lists of a study (replaced, deleted, or its labels written).
  void forget_study(std::uint32_t study_id);
  // forget_study when the attributes written to the study hold a label.
  void forget_written(std::uint32_t study_id, const AttrMap& attrs);
  // The studies some list is held for.
  std::set<std::uint32_t> studies() const;

 private:
  // Study id -> parameter name -> the whole stored list, never empty.
  std::map<std::uint32_t, std::map<std::string, std::vector<CategoryLabel>, std::less<>>> lists_;
};

}  // namespace kavelin_core
