// CachedStorage: the Storage interface served from an incremental copy of what a backend holds.
//
// The backend (cache_backend.hpp) is the authority; this cache keeps, per study, the trials it has
// seen at index = trial number, so that reading a study's trials costs one backend call returning
// only what changed: the trials numbered above the study's cursor, those held as unfinished and, when
// the backend hides discarded trials, the trials discarded since the last refresh. Writes and
// creations, which refresh in the backend's unit where it has units, the read of one trial and the
// lookup of a trial id by number fetch only the trials never seen and the trial concerned (a
// creation not even that: its unit reads before it creates, and the new trial is known in full),
// with the discards since the last refresh when the backend hides them: the other trials held as
// unfinished (under many workers, most of what a refresh reads; after an enqueued batch, every
// trial still waiting) are fetched again by the next read of the study's trials.
//
// It has no lock of its own: every operation, reads included, runs under the storage handle's write
// lock, because reads refresh and so change the cache. A failed backend call leaves the held copy as
// it was before that call (a refresh or a trial location learnt before it stays).
//
// A store may hand the id of a deleted study, and the ids of its trials, to what is created next.
// What is held under an id is dropped as soon as the backend shows that another study has it: the
// study read under the id has another name or is gone, a trial comes back under a held number with
// another id or start, a trial id turns up in another study, or a trial created here is numbered
// below the slots held. A write to a trial of the dropped
// study then fails with TrialNotFound instead of reaching the study that took its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavelin_core/indexed_labels.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study_cache.hpp"
#include "kavelin_core/trial_numbers_in_state.hpp"
#include "kavelin_storage/cache_backend.hpp"

namespace kavelin_storage {

class CachedStorage final : public kavelin_core::Storage {
 public:
  // Takes over the backend and asks it once whether discarded trials are hidden. A null backend is
  // a program error.
  explicit CachedStorage(std::unique_ptr<CachedStorageBackend> backend);

  kavelin_core::Result<const kavelin_core::PersistedStudy*> create_new_study(
      std::string name, std::vector<kavelin_core::Direction> directions) override;
  kavelin_core::Result<void> delete_study(std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial(
      std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> create_new_trial_from_template(
      std::uint32_t study_id, const kavelin_core::PersistedTrial& template_trial) override;
  kavelin_core::Result<void> set_trial_param(std::uint32_t trial_id, std::string_view name,
                                             const kavelin_core::Distribution& distribution,
                                             double value) override;
  // Over a backend with write units the labels' check and the write are the backend's, in the
  // write's unit; over one without, the check is Storage's default.
  kavelin_core::Result<void> set_categorical_param(
      std::uint32_t trial_id, std::string_view name, const kavelin_core::Distribution& distribution,
      double value, std::span<const kavelin_core::CategoryLabel> labels) override;
  kavelin_core::Result<void> set_trial_state_values(
      std::uint32_t trial_id, kavelin_core::TrialStateValues state_values) override;
  kavelin_core::Result<void> set_trial_intermediate_values(
      std::uint32_t trial_id, kavelin_core::IntermediateValueMap values) override;
  kavelin_core::Result<const std::vector<kavelin_core::PersistedStudy>*> get_studies() override;
  kavelin_core::Result<const kavelin_core::PersistedStudy*> get_study(
      std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedStudy*> get_study_by_name(
      std::string_view name) override;
  kavelin_core::Result<std::string> get_study_attr(std::uint32_t study_id,
                                                   const kavelin_core::AttrKey& key) override;
  kavelin_core::Result<const kavelin_core::TrialSlots*> get_trials(std::uint32_t study_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_trial(
      std::uint32_t trial_id) override;
  kavelin_core::Result<const kavelin_core::PersistedTrial*> get_cached_trial(
      std::uint32_t trial_id) const override;
  kavelin_core::Result<std::uint32_t> get_trial_number_from_id(std::uint32_t trial_id) override;
  kavelin_core::Result<void> set_category_labels(
      std::uint32_t study_id, std::string_view name,
      std::vector<kavelin_core::CategoryLabel> labels) override;
  kavelin_core::Result<std::optional<std::vector<kavelin_core::CategoryLabel>>> get_category_labels(
      std::uint32_t study_id, std::string_view name, std::uint64_t n) override;
  kavelin_core::Result<std::uint32_t> get_trial_id_from_study_id_trial_number(
      std::uint32_t study_id, std::uint32_t number) override;
  kavelin_core::Result<void> set_study_attrs(std::uint32_t study_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  kavelin_core::Result<void> set_trial_attrs(std::uint32_t trial_id, kavelin_core::AttrMap attrs,
                                             bool refuse_overwrite) override;
  kavelin_core::Result<kavelin_core::DistributionMap> get_joint_search_space(
      std::uint32_t study_id) override;
  kavelin_core::Result<std::uint32_t> get_n_trials(
      std::uint32_t study_id,
      std::optional<std::span<const kavelin_core::TrialState>> states) override;
  kavelin_core::Result<void> discard_trials(std::span<const std::uint32_t> trial_ids) override;
  // Whether the backend hides discarded trials (asked once, at construction).
  bool may_omit_trials() const override { return apply_discard_; }
  // Answered from the trials held as unfinished, without a backend call once the study's trials
  // are held (the first call reads them as get_trials does).
  kavelin_core::Result<std::vector<std::uint32_t>> get_waiting_trial_ids(
      std::uint32_t study_id) override;
  // Read as get_trials_for_complete reads, then answered from the numbers kept as held slots
  // change. get_joint_search_space reads the same way.
  kavelin_core::Result<std::vector<const kavelin_core::PersistedTrial*>> get_complete_trials(
      std::uint32_t study_id) override;

  // --- The refresh machinery, public so that it can be driven and observed directly. ---

  // Brings the study's held trials up to date: reads, when discarding applies, the discards since
  // its discard cursor, then fetches the trials above its cursor and those held as unfinished.
  // Applies the whole change or, on a backend error, none of it.
  kavelin_core::Result<void> refresh_trials(std::uint32_t study_id);
  // Refreshes the study, runs `write` (the checks on what the refresh read, then the backend write
  // to the trial numbered `number`) and reads that trial back. Over a backend that can, the three
  // are one unit, so the refresh takes no read lock of its own between other processes' commits and
  // the read after the write fetches the one trial written.
  // Inside the unit the refresh fetches the trials never seen and the one written; `whole` makes it
  // fetch those held as unfinished too, for checks that look at them. Without `read_back` the
  // trial written is not read after the write (the caller applies the write to it).
  kavelin_core::Result<void> write_and_refresh(
      std::uint32_t study_id, std::uint32_t number,
      const std::function<kavelin_core::Result<void>()>& write, bool whole = false,
      bool read_back = true);
  // Rebuilds the study's unfinished numbers from its held slots and raises its cursor: a pass over
  // every slot. Refreshes and discards keep the same figures incrementally.
  void recompute_trial_bookkeeping(std::uint32_t study_id);
  // (study id, number) of a trial. An id met in a study whose trials are held is answered from
  // memory; otherwise the backend is asked and the trial's study refreshed (the location stays
  // learnt when that refresh fails).
  kavelin_core::Result<std::pair<std::uint32_t, std::uint32_t>> resolve_trial_location(
      std::uint32_t trial_id);

  // Observers of the bookkeeping.
  // The study's trial cursor: the greatest number held as final, kNoTrialCursor when none.
  std::int64_t trial_cursor(std::uint32_t study_id) const;
  // The numbers the next refresh fetches whatever the cursor, ascending.
  std::vector<std::uint32_t> unfinished_numbers(std::uint32_t study_id) const;
  // The last discard cursor the backend reported for the study.
  std::optional<std::string> discard_cursor(std::uint32_t study_id) const;
  // Whether a trial list is held for the study.
  bool holds_study(std::uint32_t study_id) const { return trials_.contains(study_id); }
  // How many entries (slots, listed numbers, unfinished trials of the search-space cache) the
  // bookkeeping of the study has looked at since its records were started: the work of keeping
  // them up to date, which follows what changed rather than what is held.
  std::uint64_t looked_at(std::uint32_t study_id) const;

  CachedStorageBackend& backend() { return *backend_; }

 private:
  using Location = std::pair<std::uint32_t, std::uint32_t>;

  // Held-slot tests: the list is held, the number below its length and the slot...
  bool held_as_finished(const Location& where) const;  // ...holds a finished trial
  bool held_empty(const Location& where) const;        // ...holds nothing
  // The held trial at the location: StudyNotFound without a list, TrialDiscarded for a number
  // beyond it or an empty slot.
  kavelin_core::Result<kavelin_core::PersistedTrial*> held_trial(const Location& where);
  // Creates the study's empty records (list, search-space cache, bookkeeping), replacing held ones.
  void start_study_records(std::uint32_t study_id);
  // Drops everything held for the study except its entry in the study list: trials, their
  // locations, search-space cache, cursors and labels.
  void forget_study(std::uint32_t study_id);
  // refresh_trials, or, with `only`, a refresh that fetches only the trials never seen and those
  // numbered in `only` (with the discards since the study's discard cursor, as every refresh reads
  // them when discarding applies): the others held as unfinished stay as held. A number
  // asked for and not returned is a trial the backend now hides as discarded, and its slot is
  // emptied, whether or not the backend reports discards; a study the backend reports gone is
  // dropped.
  kavelin_core::Result<void> refresh(std::uint32_t study_id,
                                     std::optional<std::span<const std::uint32_t>> only);
  // refresh with the backend's mark asked already (absent with `only`).
  kavelin_core::Result<void> refresh_marked(std::uint32_t study_id,
                                            std::optional<std::span<const std::uint32_t>> only,
                                            std::optional<std::uint64_t> mark);
  // What the study's COMPLETE trials need: refresh_trials, except over a backend without a mark
  // (others_write_mark) once the study is held with more than a few trials unfinished: the trials
  // never seen, and the whole refresh only when the backend's count of COMPLETE trials is not the
  // number held COMPLETE. The trials held unfinished may then stay as held: none of them is
  // COMPLETE in the store.
  kavelin_core::Result<void> refresh_complete(std::uint32_t study_id);
  // The study's held slots (after a refresh), the search-space cache brought up to them.
  kavelin_core::Result<const kavelin_core::TrialSlots*> hand_out_slots(std::uint32_t study_id);
  // The study's held slots after refresh_complete.
  kavelin_core::Result<const kavelin_core::TrialSlots*> get_trials_for_complete(
      std::uint32_t study_id);
  // A whole refresh when the trials held as unfinished have grown well past what the last whole
  // refresh left: the partial refreshes of writes list other handles' new trials as unfinished and
  // never read them again, and every read of the study's trials fetches that list. Read again,
  // most of them are finished by then, so the list stays near the trials really running, at a
  // cost per trial written elsewhere that does not grow.
  kavelin_core::Result<void> reread_if_grown(std::uint32_t study_id);
  // A trial-number cursor above every slot held for the study: what a diff from it returns was
  // never seen here.
  std::int64_t unseen_cursor(std::uint32_t study_id) const;
  // Applies what one refresh read (steps after both backend calls succeeded); cannot fail.
  void apply_refresh(std::uint32_t study_id, DiscardedTrialsDiff discarded,
                     std::vector<kavelin_core::PersistedTrial> fetched);
  // Drops what is held for studies the fresh study list no longer has, or has under another name.
  void forget_replaced_studies(const std::vector<kavelin_core::PersistedStudy>& fresh);
  // Whether fetched trials of the study contradict what is held for it: another study has its id.
  bool held_study_replaced(std::uint32_t study_id,
                           std::span<const kavelin_core::PersistedTrial> fetched) const;
  // TrialNotFound unless the trial is still located where it was before a refresh (a refresh that
  // finds the study replaced drops its locations).
  kavelin_core::Result<void> still_located(std::uint32_t trial_id, const Location& where) const;
  // How many times what was held for the study was dropped (replaced or deleted). A trial resolved
  // before a refresh is still the same trial only while this is unchanged: on a file that reuses
  // ids, the successor's trial can come back under the very id, study id and number.
  std::uint64_t times_forgotten(std::uint32_t study_id) const;
  // still_located, and TrialNotFound too when the study was dropped since `forgotten_before`.
  kavelin_core::Result<void> still_the_trial(std::uint32_t trial_id, const Location& where,
                                             std::uint64_t forgotten_before) const;
  // Brings the study's cursor and unfinished numbers up to date after the slots at `touched` (and
  // every slot from `first_new_slot` on) changed; the other slots are as they were at the last
  // update, so the cost follows what changed, not the study nor the trials held as unfinished.
  void update_trial_bookkeeping(std::uint32_t study_id, std::span<const std::uint32_t> touched,
                                std::size_t first_new_slot);
  // Makes sure a trial list is held for a study the backend has: a study nobody has put a trial
  // into yet gets an empty list instead of reading as missing.
  kavelin_core::Result<void> ensure_study_list(std::uint32_t study_id);
  // Refuses a write that changes labels a value of the study indexes (held_labels.hpp), judged from
  // the backend's study and trials read afresh. The backend offers no unit for the check and the
  // write: a value recorded elsewhere in between is not seen. A study with a discarded trial the
  // backend hides counts as holding every parameter.
  kavelin_core::Result<void> keep_held_labels(std::uint32_t study_id,
                                              const kavelin_core::AttrMap& attrs);
  // Replaces the first held study with the record's id, or appends it; the held record. A record
  // naming the id otherwise first drops what was held for the study it replaces.
  kavelin_core::PersistedStudy* hold_study(kavelin_core::PersistedStudy study);
  // Both trial creations: `create` (a backend creation) and, in its unit where the backend has
  // units (reads_in_write_units), the refresh that fills the numbers made elsewhere below the new
  // trial; then the trial is placed.
  kavelin_core::Result<kavelin_core::PersistedTrial*> create_and_place(
      std::uint32_t study_id,
      const std::function<kavelin_core::Result<kavelin_core::PersistedTrial>()>& create);
  // set_trial_param's checks and bookkeeping around `write`, the backend call that stores the value.
  kavelin_core::Result<void> write_param(std::uint32_t trial_id, std::string_view name,
                                         const kavelin_core::Distribution& distribution, double value,
                                         const std::function<kavelin_core::Result<void>()>& write);
  // Lists a trial just created or written as unfinished, once.
  void list_unfinished(std::uint32_t study_id, std::uint32_t number);
  // Places a created trial: locate, fill the gap by a refresh, place the trial.
  kavelin_core::Result<kavelin_core::PersistedTrial*> place_new_trial(
      std::uint32_t study_id, kavelin_core::PersistedTrial trial);

  std::vector<kavelin_core::PersistedStudy> studies_;
  // Node-based so that pointers handed out stay valid while other studies are added.
  std::unordered_map<std::uint32_t, kavelin_core::TrialSlots> trials_;
  std::unordered_map<std::uint32_t, Location> trial_locations_;
  std::unordered_map<std::uint32_t, kavelin_core::StudyCache> study_caches_;
  // The numbers of the held COMPLETE trials, noted wherever a held slot changes.
  kavelin_core::TrialNumbersInState complete_{kavelin_core::TrialState::COMPLETE, /*gathered=*/true};
  // Ordered, so that a number is listed, dropped or found without a pass over the others.
  std::unordered_map<std::uint32_t, std::set<std::uint32_t>> unfinished_numbers_;
  std::unordered_map<std::uint32_t, std::int64_t> trial_cursors_;
  std::unordered_map<std::uint32_t, std::uint64_t> times_forgotten_;  // see times_forgotten
  std::unordered_map<std::uint32_t, std::string> discard_cursors_;
  // What update_trial_bookkeeping has looked at per study (see looked_at).
  std::unordered_map<std::uint32_t, std::uint64_t> bookkeeping_looked_at_;
  // The backend's mark (others_write_mark) read before the study's last whole refresh. While the
  // backend gives the same mark, nobody else has written, so a read of the study's trials fetches
  // only those never seen: the trials held as unfinished (a long batch still waiting, trials
  // left running by workers that died) are not read again at every read. Dropped with the study
  // and when a write may stand unread.
  std::unordered_map<std::uint32_t, std::uint64_t> verified_marks_;
  // How many numbers the last whole refresh of the study left listed as unfinished.
  std::unordered_map<std::uint32_t, std::size_t> unfinished_after_whole_;
  // The label lists a trial held here records values for: a count up to a list's length is
  // answered with its first labels, a greater one with none.
  kavelin_core::IndexedLabels category_labels_;
  std::unique_ptr<CachedStorageBackend> backend_;
  bool apply_discard_;
};

}  // namespace kavelin_storage
