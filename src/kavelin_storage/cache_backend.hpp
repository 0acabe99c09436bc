// The interface that CachedStorage serves the Storage interface over.
//
// The backend is the authority: it assigns study ids, trial ids and trial numbers, checks that
// studies and trials exist and that finished trials stay unchanged, and reports what changed since a
// cursor the cache hands back on its next call. The cache owns its backend, is its only caller and
// calls it only while its own caller holds the storage handle's write lock, so one cache makes one
// backend call at a time. Other processes and other storage objects may use the same store at the
// same time; the backend serialises its own access (a connection mutex, the interpreter lock...).
//
// Every operation returns its result or an Error; the cache passes errors on unchanged (kind and
// message as the backend chose them). Arguments taken by value pass into the backend's ownership;
// arguments taken by reference, span or view are read only for the duration of the call. Results are
// new values owned by the caller. The backend keeps no per-caller state: the cursors live in the
// cache and are passed on every call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_storage {

// What get_discarded_trials_diff reports.
struct DiscardedTrialsDiff {
  // Numbers of the study's trials discarded at or after the given cursor, in the backend's order.
  std::vector<std::uint32_t> numbers;
  // The new discard cursor; absent exactly when `numbers` is empty.
  std::optional<std::string> cursor;

  bool operator==(const DiscardedTrialsDiff&) const = default;
};

// The trial-number cursor value meaning "no number of the study is final in the cache yet": every
// trial is selected. Otherwise a cursor is a trial number (0 .. 2^32 - 1; 64-bit so every number
// fits).
inline constexpr std::int64_t kNoTrialCursor = -1;

// A cursor at the highest trial number: none is above it, so only the listed numbers are selected.
inline constexpr std::int64_t kListedTrialsOnly = 0xFFFF'FFFF;

class CachedStorageBackend {
 public:
  virtual ~CachedStorageBackend() = default;

  // 0. The stored study (no attributes) with the id the backend assigned. A name in use:
  //    DuplicatedStudy.
  virtual kavelin_core::Result<kavelin_core::PersistedStudy> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) = 0;

  // 1. The study and everything under it are gone from the store. An unknown id need not fail: the
  //    SQLite backend deletes nothing and succeeds (another process may have deleted it first).
  virtual kavelin_core::Result<void> delete_study(std::uint32_t study_id) = 0;

  // 2. A new RUNNING trial carrying its trial id, study id and number; numbers of one study are
  //    0, 1, 2, ... in creation order across every process sharing the store. StudyNotFound.
  virtual kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial(
      std::uint32_t study_id) = 0;

  // 3. The stored copy of the template under a new trial id and the next number, as stored (state
  //    with values, params, distributions, intermediate values, attributes, both stamps); the
  //    template's own ids are ignored. StudyNotFound.
  virtual kavelin_core::Result<kavelin_core::PersistedTrial> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) = 0;

  // 4. Stores the parameter's internal value and distribution on the trial. TrialNotFound;
  //    a finished trial: TrialAlreadyFinished.
  virtual kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                                     const kavelin_core::Distribution& distribution,
                                                     double value) = 0;

  // As #4 for a categorical value whose choices are `labels`, stored only while the study's labels
  // of the name, as #8 shows them, are the given ones (Storage::set_categorical_param); otherwise
  // different_choices_error(name) and nothing is stored. TrialNotFound and TrialAlreadyFinished
  // come before that refusal. A backend with write units (reads_in_write_units) decides the check
  // and the write in one unit, which the cache then relies on; this default checks with #8 (and #9
  // for the trial's own refusal) and then calls #4, which is whole only while nobody else writes.
  // Precondition (ProgramError): `distribution` is categorical with labels.size() choices.
  virtual kavelin_core::Result<void> set_categorical_param(
      std::uint32_t trial_id, std::string_view name, const kavelin_core::Distribution& distribution,
      double value, std::span<const kavelin_core::CategoryLabel> labels);

  // 5. Stores the state (and, for COMPLETE, the values). The cache does not test the trial's current
  //    state first: a trial that is already finished MUST be refused here with
  //    TrialAlreadyFinished. TrialNotFound.
  virtual kavelin_core::Result<void> set_trial_state_values(
      std::uint32_t trial_id, kavelin_core::TrialStateValues state_values) = 0;

  // 6. Stores the steps, replacing stored values of the same steps. Never called with an empty map.
  //    TrialNotFound; a finished trial: TrialAlreadyFinished.
  virtual kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) = 0;

  // 7. Every study of the store with its attributes, in any order.
  virtual kavelin_core::Result<std::vector<kavelin_core::PersistedStudy>> get_studies() = 0;

  // 8. The study with its attributes. StudyNotFound.
  virtual kavelin_core::Result<kavelin_core::PersistedStudy> get_study(std::uint32_t study_id) = 0;

  // The study with the name, as #8 gives it; StudyNotFound. This one searches #7; a backend that
  // can find one study without reading all of them does so.
  virtual kavelin_core::Result<kavelin_core::PersistedStudy> get_study_by_name(
      std::string_view name) {
    auto studies = get_studies();
    if (!studies) return std::unexpected(std::move(studies.error()));
    for (kavelin_core::PersistedStudy& study : *studies) {
      if (study.name == name) return std::move(study);
    }
    return kavelin_core::fail(kavelin_core::ErrorKind::StudyNotFound);
  }

  // 9. The trial with its study id and number. TrialNotFound when no trial has that id.
  virtual kavelin_core::Result<kavelin_core::PersistedTrial> get_trial(std::uint32_t trial_id) = 0;

  // 10. A copy of the attribute's text, passed straight to the caller. AttrNotFound (the SQLite
  //     backend answers so for an unknown study too).
  virtual kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                           const kavelin_core::AttrKey& key) = 0;

  // 11. With refuse_overwrite false every key is inserted or overwritten; with it true a key that
  //     already exists is refused with AttrOverwriteNotAllowed. StudyNotFound. The cache passes true
  //     only when it stores category labels.
  virtual kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id,
                                                     kavelin_core::AttrMap attrs,
                                                     bool refuse_overwrite) = 0;

  // 12. As #11, on the trial. TrialNotFound; a finished trial: TrialAlreadyFinished.
  virtual kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id,
                                                     kavelin_core::AttrMap attrs,
                                                     bool refuse_overwrite) = 0;

  // 13. Whether discarded trials are hidden. Asked exactly once, when the cache is built. Cannot
  //     fail.
  virtual bool apply_discard() = 0;

  // 14. Marks the trials discarded, in the given order, repetitions kept. TrialNotFound.
  virtual kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) = 0;

  // 15. Called only when apply_discard() is true.
  //   - `numbers`: the numbers of the study's trials discarded at or after `cursor`, or of every
  //     discarded trial of the study when `cursor` is absent.
  //   - `cursor` of the result: a value from which a later call reports every discard made after
  //     this one (a trial discarded exactly at it may be reported again; the cache applies discards
  //     idempotently); absent when `numbers` is empty.
  //   A cursor is opaque to the cache: a backend reads back only cursors it produced. A backend
  //   without discard support reports no numbers and no cursor.
  virtual kavelin_core::Result<DiscardedTrialsDiff> get_discarded_trials_diff(
      std::uint32_t study_id, std::optional<std::string_view> cursor) = 0;

  // 16. Every trial of the study whose number is greater than `cursor` (every trial when `cursor`
  //     is kNoTrialCursor), and every trial whose number is in `unfinished_numbers`, whatever the
  //     cursor. Order free; a trial matching both conditions may appear twice. With apply_discard()
  //     true discarded trials are left out of both parts (the cache learns of them through #15);
  //     otherwise they are returned like any other. A listed number left out is taken as a trial
  //     hidden as discarded (the cache empties its slot). An empty result means nothing changed. A
  //     backend that can tell a study gone answers StudyNotFound, and the cache drops what it holds
  //     of the study.
  virtual kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> get_trials_diff(
      std::uint32_t study_id, std::span<const std::uint32_t> unfinished_numbers,
      std::int64_t cursor) = 0;

  // What write_then_trials_diff hands the trials it read to before the unit is made final; an
  // error refuses them.
  using TrialsCheck =
      std::function<kavelin_core::Result<void>(const std::vector<kavelin_core::PersistedTrial>&)>;

  // Runs `write` (one or more calls of this backend's write operations) and, once it has
  // succeeded, #16 for the study, then `check` (when given) on what was read. A backend that can
  // make the three one unit does so, which spares the read a lock of its own; then a failed read or
  // check undoes the write and is reported as the unit's error. By default they run one after the
  // other: a failed read or check leaves the write done. The error of a failed write is returned
  // unchanged, and nothing is read.
  virtual kavelin_core::Result<std::vector<kavelin_core::PersistedTrial>> write_then_trials_diff(
      std::uint32_t study_id, const std::function<kavelin_core::Result<void>()>& write,
      std::span<const std::uint32_t> unfinished_numbers, std::int64_t cursor,
      const TrialsCheck& check = {}) {
    if (auto written = write(); !written) return std::unexpected(std::move(written.error()));
    auto trials = get_trials_diff(study_id, unfinished_numbers, cursor);
    if (trials && check) {
      auto checked = check(*trials);
      if (!checked) return std::unexpected(std::move(checked.error()));
    }
    return trials;
  }
  // Whether write_then_trials_diff makes the two one unit. Only then does the cache add a read to a
  // write that needs none (a trial creation): in the unit it is cheaper than a read of its own later.
  virtual bool reads_in_write_units() const { return false; }

  // 17. The number of the study's trials whose state is in `states` (every state when absent).
  //     StudyNotFound. Passed to the caller, and relied on by the cache itself: without a mark
  //     (#18), the samplers' reads of a study with many trials held unfinished read those trials
  //     again only when the count of COMPLETE trials is not the number the cache holds COMPLETE
  //     (kavelin_core::same_complete_count). So the count includes every trial #16 returns in those
  //     states (a discarded one too, by the state it had, where #16 returns it): one left out would
  //     hide a trial completed elsewhere from the samplers.
  virtual kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id, std::optional<std::span<const kavelin_core::TrialState>> states) = 0;

  // 18. A mark of what other writers have committed to the store: when two calls give the same
  //     mark, nobody but this backend changed the store in between, so what this backend last read
  //     or wrote is what the store holds. Absent when the backend cannot tell (this default); the
  //     cache then reads as if everything may have changed. Cheap: the cache asks before every
  //     whole read of a study's trials. An error (a wait on the store that failed or was
  //     interrupted) is the read's error.
  virtual kavelin_core::Result<std::optional<std::uint64_t>> others_write_mark() {
    return std::optional<std::uint64_t>{};
  }
};

}  // namespace kavelin_storage
