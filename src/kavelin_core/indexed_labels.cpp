/*
 * Reads a parameter's category labels from numbered system attributes, and holds those lists per
 * study and parameter name so that they are not read again. A lookup goes to find first. When find
 * has no list, the labels are read with stored_category_labels and passed to take, which answers
 * the count and may hold the list. forget_study and forget_written drop every list of a study, so
 * the next lookup reads again.
 */
#include "kavelin_core/indexed_labels.hpp"

#include <iterator>
#include <utility>

#include "kavelin_core/held_labels.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {
namespace {

// Answers a count with the first n labels. A count larger than the list gives nullopt: 3 against
// two labels gives no answer, while 0 gives an empty vector.
IndexedLabels::Answer first_labels(const std::vector<CategoryLabel>& labels, std::uint64_t n) {
  if (n > labels.size()) return std::nullopt;
  return std::vector<CategoryLabel>(labels.begin(),
                                    labels.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

std::vector<CategoryLabel> stored_category_labels(const AttrMap& attrs,
                                                  std::string_view param_name) {
  std::vector<CategoryLabel> labels;
  // Indices are read one after another. The first index whose key, attribute or parse is missing
  // ends the list, so labels after a gap never come back.
  for (std::uint64_t i = 0;; ++i) {
    auto key = AttrKey::find_system(category_label_attr_name(param_name, i));
    if (!key) break;
    auto text = attrs.find(*key);
    if (text == attrs.end()) break;
    auto label = CategoryLabel::deserialize(text->second);
    if (!label) break;
    labels.push_back(std::move(*label));
  }
  return labels;
}

std::optional<IndexedLabels::Answer> IndexedLabels::find(std::uint32_t study_id,
                                                         std::string_view name,
                                                         std::uint64_t n) const {
  // An unknown study or name gives the outer nullopt, which sends the caller to read. A held list
  // that is too short gives an inner nullopt instead.
  auto study = lists_.find(study_id);
  if (study == lists_.end()) return std::nullopt;
  auto held = study->second.find(name);
  if (held == study->second.end()) return std::nullopt;
  return first_labels(held->second, n);
}

IndexedLabels::Answer IndexedLabels::take(std::uint32_t study_id, std::string_view name,
                                          std::vector<CategoryLabel> stored, bool indexed,
                                          std::uint64_t n) {
  // The answer is taken before `stored` is moved into the map below.
  Answer answer = first_labels(stored, n);
  // Empty reads are never held, which keeps every held list non-empty. insert_or_assign replaces
  // any list already held for the name.
  if (indexed && !stored.empty()) {
    lists_[study_id].insert_or_assign(std::string(name), std::move(stored));
  }
  return answer;
}

void IndexedLabels::forget_study(std::uint32_t study_id) { lists_.erase(study_id); }

// Attributes with no label leave the held lists in place.
void IndexedLabels::forget_written(std::uint32_t study_id, const AttrMap& attrs) {
  if (has_label_attrs(attrs)) forget_study(study_id);
}

std::set<std::uint32_t> IndexedLabels::studies() const {
  std::set<std::uint32_t> ids;
  for (const auto& [study_id, lists] : lists_) ids.insert(study_id);
  return ids;
}

}  // namespace kavelin_core
