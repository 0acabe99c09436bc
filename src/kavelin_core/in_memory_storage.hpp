// The storage that keeps everything in process memory: the default storage of a study and the local
// mirror of storages written in Python. It has no lock of its own: use it through a StorageHandle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavelin_core/storage.hpp"
#include "kavelin_core/study_cache.hpp"
#include "kavelin_core/trial_numbers_in_state.hpp"

namespace kavelin_core {

class InMemoryStorage final : public Storage {
 public:
  // apply_discard: whether discard_trials empties slots (may_omit_trials).
  explicit InMemoryStorage(bool apply_discard = false) : may_omit_trials_(apply_discard) {}

  Result<const PersistedStudy*> create_new_study(std::string name,
                                                 std::vector<Direction> directions) override;
  Result<void> delete_study(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial(std::uint32_t study_id) override;
  Result<const PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const PersistedTrial& template_trial) override;
  Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                               const Distribution& distribution, double value) override;
  // The trial's checks, then the labels', then the write, in one call: nothing else writes to
  // the object meanwhile.
  Result<void> set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                     const Distribution& distribution, double value,
                                     std::span<const CategoryLabel> labels) override;
  Result<void> set_trial_state_values(std::uint32_t trial_id, TrialStateValues state_values) override;
  Result<void> set_trial_intermediate_values(std::uint32_t trial_id,
                                             IntermediateValueMap values) override;
  Result<const std::vector<PersistedStudy>*> get_studies() override;
  Result<const PersistedStudy*> get_study(std::uint32_t study_id) override;
  Result<std::string> get_study_attr(std::uint32_t study_id, const AttrKey& key) override;
  Result<const TrialSlots*> get_trials(std::uint32_t study_id) override;
  Result<const PersistedTrial*> get_trial(std::uint32_t trial_id) override;
  Result<const PersistedTrial*> get_cached_trial(std::uint32_t trial_id) const override;
  Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  Result<void> set_category_labels(std::uint32_t study_id, std::string_view name,
                                   std::vector<CategoryLabel> labels) override;
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) override;
  Result<std::uint32_t> get_trial_id_from_study_id_trial_number(std::uint32_t study_id,
                                                                std::uint32_t number) override;
  // Refuses, as every storage does, to change labels that values of the study index
  // (held_labels.hpp): the study cache's distributions name every parameter recorded.
  Result<void> set_study_attrs(std::uint32_t study_id, AttrMap attrs, bool refuse_overwrite) override;
  Result<void> set_trial_attrs(std::uint32_t trial_id, AttrMap attrs, bool refuse_overwrite) override;
  Result<DistributionMap> get_joint_search_space(std::uint32_t study_id) override;
  Result<std::uint32_t> get_n_trials(std::uint32_t study_id,
                                     std::optional<std::span<const TrialState>> states) override;
  Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  bool may_omit_trials() const override { return may_omit_trials_; }
  // From an index kept as trials change state, not a pass over the slots.
  Result<std::vector<std::uint32_t>> get_waiting_trial_ids(std::uint32_t study_id) override;
  // From the numbers kept as trials change state.
  Result<std::vector<const PersistedTrial*>> get_complete_trials(std::uint32_t study_id) override;

  // The study's search-space cache, or null before its first use; for tests.
  const StudyCache* study_cache(std::uint32_t study_id) const {
    auto it = study_caches_.find(study_id);
    return it == study_caches_.end() ? nullptr : &it->second;
  }

  // --- Mirroring: rebuild studies and trials under ids chosen elsewhere. ---

  // A study with this id and the same name is returned as it is (directions not compared); the same
  // id with another name: StorageError (empty message); the name under another id: DuplicatedStudy.
  // Otherwise the study is added and the next created id is raised above the given one (mirroring
  // the largest id leaves no id for creation: create_new_study then fails with StorageError).
  Result<const PersistedStudy*> insert_study_with_id(std::uint32_t study_id, std::string name,
                                                     std::vector<Direction> directions);
  // Unknown study: StudyNotFound. number beyond the slot count: StorageError (no gaps). number equal
  // to the count: a new RUNNING trial without stamps (StorageError when the trial id is in use
  // anywhere); the next created trial id is raised above the given one. number below the count: the
  // same trial id returns the record unchanged, a discarded slot TrialDiscarded, another id
  // StorageError.
  Result<const PersistedTrial*> insert_trial_with_id(std::uint32_t study_id, std::uint32_t trial_id,
                                                     std::uint32_t number);
  // Appends an empty slot that has no trial id: a trial the mirrored storage leaves out (it was
  // discarded there). Its number answers TrialDiscarded to get_trial_id_from_study_id_trial_number.
  // Unknown study: StudyNotFound.
  Result<void> insert_omitted_slot(std::uint32_t study_id);
  // Inserts every entry, replacing, as the mirrored storage holds them: unlike set_study_attrs it
  // never refuses to change labels that values index (the mirrored storage has the last word).
  // Unknown study: StudyNotFound.
  Result<void> mirror_study_attrs(std::uint32_t study_id, AttrMap attrs);
  // Trial lookups (no state test); replaces both stamps, absent ones included.
  Result<void> set_trial_datetimes(std::uint32_t trial_id, std::optional<std::string> start,
                                   std::optional<std::string> complete);
  // Whatever its state, the trial takes in what `record` (the mirrored storage's copy of it) holds
  // beyond it: attributes and intermediate values (inserted, replacing) and parameters it lacks.
  // State, values and stamps stay. A parameter whose distribution does not fit the study's:
  // IncompatibleDistribution, nothing changed.
  Result<void> mirror_trial_contents(std::uint32_t trial_id, const PersistedTrial& record);

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& p) const noexcept {
      return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(p.first) << 32) | p.second);
    }
  };

  Result<PersistedStudy*> find_study(std::uint32_t study_id);
  Result<PersistedTrial*> lookup_trial(std::uint32_t trial_id);
  Result<const PersistedTrial*> lookup_trial(std::uint32_t trial_id) const;
  Result<PersistedTrial*> lookup_updatable_trial(std::uint32_t trial_id);
  // The check of set_study_attrs for labels that values index. StudyNotFound.
  Result<void> keep_held_labels(std::uint32_t study_id, const AttrMap& attrs);
  Result<const PersistedTrial*> append_trial(std::uint32_t study_id, PersistedTrial record);

  std::vector<PersistedStudy> studies_;
  std::unordered_map<std::uint32_t, TrialSlots> trials_;
  // trial id -> (study id, number), and back.
  std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> id_to_study_number_;
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash>
      study_number_to_id_;
  std::unordered_map<std::uint32_t, StudyCache> study_caches_;
  TrialStateLists lists_;
  // (study id, state) -> trials discarded while in that state.
  std::unordered_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t, PairHash>
      discarded_counts_;
  // The ids the next created study and trial get. 64-bit so that "no id left" (2^32) is
  // representable and never wraps: creation then fails with StorageError, the storage stays usable.
  std::uint64_t next_study_id_ = 0;
  std::uint64_t next_trial_id_ = 0;
  bool may_omit_trials_;
};

}  // namespace kavelin_core
