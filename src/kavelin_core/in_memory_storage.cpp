#include "kavelin_core/in_memory_storage.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "kavelin_core/datetime.hpp"
#include "kavelin_core/held_labels.hpp"

namespace kavelin_core {

namespace {
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max();

std::pair<std::uint32_t, std::uint32_t> discard_key(std::uint32_t study_id, TrialState state) {
  return {study_id, static_cast<std::uint32_t>(state)};
}
}  // namespace

// ----- lookups -----

Result<PersistedStudy*> InMemoryStorage::find_study(std::uint32_t study_id) {
  for (auto& study : studies_) {
    if (study.study_id == study_id) return &study;
  }
  return fail(ErrorKind::StudyNotFound);
}

Result<const PersistedTrial*> InMemoryStorage::lookup_trial(std::uint32_t trial_id) const {
  auto where = id_to_study_number_.find(trial_id);
  if (where == id_to_study_number_.end()) return fail(ErrorKind::TrialNotFound);
  const auto [study_id, number] = where->second;
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  if (number >= slots->second.size() || !slots->second[number]) {
    return fail(ErrorKind::TrialDiscarded);
  }
  return &*slots->second[number];
}

Result<PersistedTrial*> InMemoryStorage::lookup_trial(std::uint32_t trial_id) {
  auto trial = std::as_const(*this).lookup_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  return const_cast<PersistedTrial*>(*trial);
}

Result<PersistedTrial*> InMemoryStorage::lookup_updatable_trial(std::uint32_t trial_id) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return trial;
  if (!is_updatable((*trial)->state())) return fail(ErrorKind::TrialAlreadyFinished);
  return trial;
}

// Appends a record under the next trial id and the study's next number.
Result<const PersistedTrial*> InMemoryStorage::append_trial(std::uint32_t study_id,
                                                            PersistedTrial record) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  if (next_trial_id_ > kMaxId) {
    return fail(ErrorKind::StorageError, "Failed to create a new trial: all trial ids are in use");
  }
  if (slots->second.size() > kMaxId) {
    return fail(ErrorKind::StorageError, "Failed to create a new trial: all trial numbers are in use");
  }
  const auto trial_id = static_cast<std::uint32_t>(next_trial_id_);
  const auto number = static_cast<std::uint32_t>(slots->second.size());
  record.trial_id = trial_id;
  record.study_id = study_id;
  record.number = number;
  slots->second.emplace_back(std::move(record));
  ++next_trial_id_;
  id_to_study_number_[trial_id] = {study_id, number};
  study_number_to_id_[{study_id, number}] = trial_id;
  lists_.note(study_id, number, slots->second.back()->state());
  return &*slots->second.back();
}

// ----- the Storage operations, in slot order -----

Result<const PersistedStudy*> InMemoryStorage::create_new_study(std::string name,
                                                                std::vector<Direction> directions) {
  for (const auto& study : studies_) {
    if (study.name == name) return fail(ErrorKind::DuplicatedStudy);
  }
  if (next_study_id_ > kMaxId) {
    return fail(ErrorKind::StorageError, "Failed to create a new study: all study ids are in use");
  }
  const auto study_id = static_cast<std::uint32_t>(next_study_id_++);
  studies_.push_back(PersistedStudy::make(study_id, std::move(name), std::move(directions)));
  trials_[study_id] = TrialSlots{};
  return &studies_.back();
}

Result<void> InMemoryStorage::delete_study(std::uint32_t study_id) {
  if (auto study = find_study(study_id); !study) return std::unexpected(std::move(study.error()));
  std::erase_if(studies_, [&](const PersistedStudy& s) { return s.study_id == study_id; });
  trials_.erase(study_id);
  std::erase_if(id_to_study_number_, [&](const auto& entry) { return entry.second.first == study_id; });
  std::erase_if(study_number_to_id_, [&](const auto& entry) { return entry.first.first == study_id; });
  std::erase_if(discarded_counts_, [&](const auto& entry) { return entry.first.first == study_id; });
  study_caches_.erase(study_id);
  lists_.forget_study(study_id);
  return {};
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial(std::uint32_t study_id) {
  PersistedTrial record;
  record.datetime_start = now_naive_utc();
  return append_trial(study_id, std::move(record));
}

Result<const PersistedTrial*> InMemoryStorage::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  // Templates are stored as given (the study engine checks added trials); their distributions
  // count as recorded, so later suggests are checked against them.
  auto created = append_trial(study_id, template_trial);
  if (!created) return created;
  StudyCache& cache = study_caches_[study_id];
  for (const auto& [name, dist] : template_trial.distributions) {
    cache.distributions.insert_or_assign(name, dist);
  }
  return created;
}

Result<void> InMemoryStorage::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                              const Distribution& distribution, double value) {
  auto trial = lookup_updatable_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  StudyCache& cache = study_caches_[(*trial)->study_id];
  if (auto recorded = cache.distributions.find(name); recorded != cache.distributions.end()) {
    if (!recorded->second.check_compatibility(distribution)) {
      return std::unexpected(incompatible_distribution_error(name, recorded->second, distribution));
    }
    recorded->second = distribution;
  } else {
    cache.distributions.emplace(std::string(name), distribution);
  }
  (*trial)->distributions.insert_or_assign(std::string(name), distribution);
  (*trial)->params.insert_or_assign(std::string(name), value);
  return {};
}

Result<void> InMemoryStorage::set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                                    const Distribution& distribution, double value,
                                                    std::span<const CategoryLabel> labels) {
  require_categorical_over(distribution, labels);
  auto trial = lookup_updatable_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  auto study = find_study((*trial)->study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  const auto stored = kavelin_core::get_category_labels((*study)->attrs, name, labels.size());
  if (!stored || !stored_alike(*stored, labels)) return std::unexpected(different_choices_error(name));
  return set_trial_param(trial_id, name, distribution, value);
}

Result<void> InMemoryStorage::set_trial_state_values(std::uint32_t trial_id,
                                                     TrialStateValues state_values) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  // Only one of the workers holding a queued trial may start it: RUNNING only from WAITING.
  if (state_values.state() == TrialState::RUNNING && (*trial)->state() != TrialState::WAITING) {
    return trial_not_waiting(trial_id);
  }
  if (!is_updatable((*trial)->state())) return fail(ErrorKind::TrialAlreadyFinished);
  if (is_finished(state_values.state())) {
    (*trial)->datetime_complete = now_naive_utc();
  } else {
    (*trial)->datetime_complete.reset();
  }
  (*trial)->state_values = std::move(state_values);
  note_trial_state(lists_, study_caches_, (*trial)->study_id, (*trial)->number, (*trial)->state());
  return {};
}

Result<void> InMemoryStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                            IntermediateValueMap values) {
  auto trial = lookup_updatable_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  for (const auto& [step, value] : values) (*trial)->intermediate_values.insert_or_assign(step, value);
  return {};
}

Result<const std::vector<PersistedStudy>*> InMemoryStorage::get_studies() { return &studies_; }

Result<const PersistedStudy*> InMemoryStorage::get_study(std::uint32_t study_id) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  return *study;
}

Result<std::string> InMemoryStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  auto it = (*study)->attrs.find(key);
  if (it == (*study)->attrs.end()) return fail(ErrorKind::AttrNotFound);
  return it->second;
}

Result<const TrialSlots*> InMemoryStorage::get_trials(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  return &slots->second;
}

Result<const PersistedTrial*> InMemoryStorage::get_trial(std::uint32_t trial_id) {
  return std::as_const(*this).lookup_trial(trial_id);
}

Result<const PersistedTrial*> InMemoryStorage::get_cached_trial(std::uint32_t trial_id) const {
  return lookup_trial(trial_id);
}

Result<std::uint32_t> InMemoryStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  auto where = id_to_study_number_.find(trial_id);
  if (where == id_to_study_number_.end()) return fail(ErrorKind::TrialNotFound);
  return where->second.second;
}

Result<void> InMemoryStorage::set_category_labels(std::uint32_t study_id, std::string_view name,
                                                  std::vector<CategoryLabel> labels) {
  return set_study_attrs(study_id, category_labels_to_attrs(name, labels), true);
}

Result<std::optional<std::vector<CategoryLabel>>> InMemoryStorage::get_category_labels(
    std::uint32_t study_id, std::string_view name, std::uint64_t n) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  return kavelin_core::get_category_labels((*study)->attrs, name, n);
}

Result<std::uint32_t> InMemoryStorage::get_trial_id_from_study_id_trial_number(
    std::uint32_t study_id, std::uint32_t number) {
  auto it = study_number_to_id_.find({study_id, number});
  if (it == study_number_to_id_.end()) {
    // An omitted slot (insert_omitted_slot) has a number but no id.
    auto slots = trials_.find(study_id);
    if (slots != trials_.end() && number < slots->second.size() && !slots->second[number]) {
      return fail(ErrorKind::TrialDiscarded);
    }
    return fail(ErrorKind::TrialNotFound);
  }
  return it->second;
}

namespace {
// Inserts every entry, replacing. With refuse_overwrite, a key already present refuses the whole
// write before anything changes: a half-applied write would leave labels of two lists mixed.
Result<void> write_attrs(AttrMap& target, AttrMap attrs, bool refuse_overwrite) {
  if (refuse_overwrite) {
    for (const auto& [key, value] : attrs) {
      if (target.contains(key)) return fail(ErrorKind::AttrOverwriteNotAllowed);
    }
  }
  for (auto& [key, value] : attrs) target.insert_or_assign(key, std::move(value));
  return {};
}
}  // namespace

Result<void> InMemoryStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                              bool refuse_overwrite) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  if (refuse_overwrite) return write_attrs((*study)->attrs, std::move(attrs), true);
  if (auto kept = keep_held_labels(study_id, attrs); !kept) return kept;
  return write_attrs((*study)->attrs, std::move(attrs), false);
}

Result<void> InMemoryStorage::keep_held_labels(std::uint32_t study_id, const AttrMap& attrs) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  // The study cache keeps every name a trial of the study recorded, discarded trials' included.
  const auto cache = study_caches_.find(study_id);
  auto held = [&](std::string_view param) -> Result<bool> {
    return cache != study_caches_.end() && cache->second.distributions.contains(param);
  };
  return kavelin_core::keep_held_labels(attrs, (*study)->attrs, held);
}

Result<void> InMemoryStorage::mirror_study_attrs(std::uint32_t study_id, AttrMap attrs) {
  auto study = find_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  return write_attrs((*study)->attrs, std::move(attrs), false);
}

Result<void> InMemoryStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                              bool refuse_overwrite) {
  auto trial = lookup_updatable_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  return write_attrs((*trial)->attrs, std::move(attrs), refuse_overwrite);
}

Result<DistributionMap> InMemoryStorage::get_joint_search_space(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  StudyCache& cache = study_caches_[study_id];
  cache.update_noted(slots->second);
  return cache.get_joint_search_space();
}

Result<std::uint32_t> InMemoryStorage::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  if (auto study = find_study(study_id); !study) return std::unexpected(std::move(study.error()));
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);

  std::array<bool, kTrialStateCount> wanted{};
  if (states) {
    for (TrialState s : *states) {
      const auto code = static_cast<std::size_t>(s);
      if (code >= wanted.size()) throw ProgramError("invalid trial state");
      wanted[code] = true;
    }
  } else {
    wanted.fill(true);
  }
  std::uint64_t count = 0;
  for (const auto& slot : slots->second) {
    if (slot && wanted[static_cast<std::size_t>(slot->state())]) ++count;
  }
  for (int s = 0; s < kTrialStateCount; ++s) {
    if (!wanted[static_cast<std::size_t>(s)]) continue;
    auto it = discarded_counts_.find(discard_key(study_id, static_cast<TrialState>(s)));
    if (it != discarded_counts_.end()) count += it->second;
  }
  if (count > kMaxId) {
    return fail(ErrorKind::StorageError, "The number of trials does not fit in 32 bits");
  }
  return static_cast<std::uint32_t>(count);
}

Result<void> InMemoryStorage::discard_trials(std::span<const std::uint32_t> trial_ids) {
  if (!may_omit_trials_ || trial_ids.empty()) return {};
  for (std::uint32_t trial_id : trial_ids) {
    auto where = id_to_study_number_.find(trial_id);
    if (where == id_to_study_number_.end()) return fail(ErrorKind::TrialNotFound);
    const auto [study_id, number] = where->second;
    auto slots = trials_.find(study_id);
    if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
    if (number >= slots->second.size()) return fail(ErrorKind::TrialNotFound);
    auto& slot = slots->second[number];
    if (!slot) continue;
    const TrialState state = slot->state();
    slot.reset();
    note_trial_state(lists_, study_caches_, study_id, number, std::nullopt);
    ++discarded_counts_[discard_key(study_id, state)];
  }
  return {};
}

Result<std::vector<const PersistedTrial*>> InMemoryStorage::get_complete_trials(
    std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  return lists_.complete.trials(study_id, slots->second);
}

Result<std::vector<std::uint32_t>> InMemoryStorage::get_waiting_trial_ids(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  return lists_.waiting.ids(study_id, slots->second);
}

// ----- mirroring -----

Result<const PersistedStudy*> InMemoryStorage::insert_study_with_id(
    std::uint32_t study_id, std::string name, std::vector<Direction> directions) {
  if (auto existing = find_study(study_id)) {
    if ((*existing)->name == name) return *existing;
    return fail(ErrorKind::StorageError);
  }
  for (const auto& study : studies_) {
    if (study.name == name) return fail(ErrorKind::DuplicatedStudy);
  }
  studies_.push_back(PersistedStudy::make(study_id, std::move(name), std::move(directions)));
  trials_[study_id] = TrialSlots{};
  // 64-bit: the largest id raises the counter to 2^32, after which creation reports StorageError.
  next_study_id_ = std::max<std::uint64_t>(next_study_id_, std::uint64_t{study_id} + 1);
  return &studies_.back();
}

Result<const PersistedTrial*> InMemoryStorage::insert_trial_with_id(std::uint32_t study_id,
                                                                   std::uint32_t trial_id,
                                                                   std::uint32_t number) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  const std::uint64_t count = slots->second.size();
  if (number > count) return fail(ErrorKind::StorageError);
  if (number == count) {
    if (id_to_study_number_.contains(trial_id)) return fail(ErrorKind::StorageError);
    slots->second.emplace_back(PersistedTrial::make(trial_id, study_id, number));
    id_to_study_number_[trial_id] = {study_id, number};
    study_number_to_id_[{study_id, number}] = trial_id;
    next_trial_id_ = std::max<std::uint64_t>(next_trial_id_, std::uint64_t{trial_id} + 1);
    return &*slots->second.back();
  }
  const auto& slot = slots->second[number];
  if (!slot) return fail(ErrorKind::TrialDiscarded);
  if (slot->trial_id != trial_id) return fail(ErrorKind::StorageError);
  return &*slot;
}

Result<void> InMemoryStorage::insert_omitted_slot(std::uint32_t study_id) {
  auto slots = trials_.find(study_id);
  if (slots == trials_.end()) return fail(ErrorKind::StudyNotFound);
  slots->second.emplace_back(std::nullopt);
  return {};
}

Result<void> InMemoryStorage::set_trial_datetimes(std::uint32_t trial_id,
                                                  std::optional<std::string> start,
                                                  std::optional<std::string> complete) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  (*trial)->datetime_start = std::move(start);
  (*trial)->datetime_complete = std::move(complete);
  return {};
}

Result<void> InMemoryStorage::mirror_trial_contents(std::uint32_t trial_id,
                                                    const PersistedTrial& record) {
  auto trial = lookup_trial(trial_id);
  if (!trial) return std::unexpected(std::move(trial.error()));
  StudyCache& cache = study_caches_[(*trial)->study_id];
  for (const auto& [name, distribution] : record.distributions) {
    if ((*trial)->distributions.contains(name)) continue;
    auto recorded = cache.distributions.find(name);
    if (recorded != cache.distributions.end() && !recorded->second.check_compatibility(distribution)) {
      return std::unexpected(incompatible_distribution_error(name, recorded->second, distribution));
    }
    if (!record.params.contains(name)) return fail(ErrorKind::StorageError);
  }
  for (const auto& [name, distribution] : record.distributions) {
    if ((*trial)->distributions.contains(name)) continue;
    cache.distributions.insert_or_assign(name, distribution);
    (*trial)->distributions.emplace(name, distribution);
    (*trial)->params.insert_or_assign(name, record.params.at(name));
  }
  for (const auto& [key, value] : record.attrs) (*trial)->attrs.insert_or_assign(key, value);
  for (const auto& [step, value] : record.intermediate_values) {
    (*trial)->intermediate_values.insert_or_assign(step, value);
  }
  return {};
}

}  // namespace kavelin_core
