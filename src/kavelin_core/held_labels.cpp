#include "kavelin_core/held_labels.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace kavelin_core {

Result<void> keep_held_labels(const AttrMap& attrs, const LabelsHeldFn& held,
                              const StoredAttrFn& stored) {
  // Sorted, so that the refusal names the same attribute whatever the map's order.
  std::map<std::string_view, std::vector<std::pair<std::string_view, const AttrMap::value_type*>>>
      by_param;
  for (const auto& entry : attrs) {
    if (!entry.first.is_system()) continue;
    const std::string_view name = entry.first.name.as_str();
    if (auto param = category_label_param(name)) by_param[*param].emplace_back(name, &entry);
  }
  for (auto& [param, labels] : by_param) {
    auto is_held = held(param);
    if (!is_held) return std::unexpected(std::move(is_held.error()));
    if (!*is_held) continue;
    std::sort(labels.begin(), labels.end());
    for (const auto& [name, entry] : labels) {
      auto text = stored(entry->first);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text || **text == entry->second) continue;
      return fail(ErrorKind::AttrOverwriteNotAllowed,
                  "The labels of parameter '" + std::string(param) +
                      "' are held by trials of the study and cannot change: key=" + std::string(name));
    }
  }
  return {};
}

bool has_label_attrs(const AttrMap& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const auto& entry) {
    return entry.first.is_system() && category_label_param(entry.first.name.as_str()).has_value();
  });
}

Result<void> keep_held_labels(const AttrMap& attrs, const AttrMap& study_attrs,
                              const LabelsHeldFn& held) {
  return keep_held_labels(attrs, held, [&](const AttrKey& key) -> Result<std::optional<std::string>> {
    const auto text = study_attrs.find(key);
    if (text == study_attrs.end()) return std::optional<std::string>();
    return std::optional<std::string>(text->second);
  });
}

}  // namespace kavelin_core
