// The in-memory model of one journal, rebuilt by applying its records in file order.
//
// Every process applies the same records in the same order, so all of them agree on study ids, trial
// ids and trial numbers, which the replay assigns. Records carry their writer's worker id. Some
// failures depend on the writer (the worker rule): a study name taken, a study or trial id that is
// missing, a finished or discarded trial, a RUNNING record for a trial no longer waiting, an
// incompatible distribution, a discard of a trial that is gone are errors for the writer's own
// records and pass other workers' records over (success, nothing changed). Every other failure -- a
// malformed record, an unknown operation code -- is an error for every worker.
//
// Starting a trial. A trial moves to RUNNING only from WAITING. Several writers may see one waiting
// trial and each append its RUNNING record; the first in the file starts it, and every later one is
// passed over like any late record (its own writer gets TrialAlreadyFinished "Trial {id} is not
// waiting, so it cannot be set running"), so one trial is never started twice.
//
// Late records. A record that was valid when its writer checked it may meet another writer's earlier
// record that made it inapplicable (a study deleted, a trial finished or discarded in between); such
// a record is its own writer's error and is passed over by everyone else, so no interleaving of
// valid records can make a journal unopenable.
//
// Discards. A writer that does not apply discards may still write to a trial that another one
// discarded, so a record that reaches a discarded slot is passed over unless it is the reader's own:
// otherwise such a record would make the journal unopenable for every storage that applies
// discards. Likewise a DiscardTrials record naming a trial that is gone (its study deleted after
// the writer's check) discards nothing and is an error for its writer alone. Every reader also follows which trials the journal discarded, whether it applies
// discards or not, and judges a parameter's distribution by the live trials alone, so that the
// live trials and their parameters read the same for both kinds of reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/study_cache.hpp"
#include "kavelin_core/trial.hpp"
#include "kavelin_core/trial_numbers_in_state.hpp"
#include "kavelin_storage/journal/line.hpp"

namespace kavelin_storage::journal {

// Where a trial sits: its study and its number there.
struct TrialLocation {
  std::uint32_t study_id = 0;
  std::uint32_t number = 0;
  bool operator==(const TrialLocation&) const = default;
};

// Key of the discarded counts: a study and the state its discarded trials had.
struct DiscardKey {
  std::uint32_t study_id = 0;
  kavelin_core::TrialState state = kavelin_core::TrialState::RUNNING;
  bool operator==(const DiscardKey&) const = default;
};
struct DiscardKeyHash {
  std::size_t operator()(const DiscardKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.study_id) << 8) |
                                      static_cast<std::uint64_t>(k.state));
  }
};

class JournalReplayState {
 public:
  JournalReplayState(std::string worker_id_prefix, bool apply_discard)
      : worker_id_prefix(std::move(worker_id_prefix)), apply_discard(apply_discard) {}

  // ---- Fields. The storage reads them; only apply_logs changes them, except study_list (rebuilt
  // by get_studies) and study_caches (get_joint_search_space adds a missing cache). ----

  // "<nanoseconds>-<pid>-": the owning storage's worker ids are this plus the thread identity.
  std::string worker_id_prefix;
  std::vector<kavelin_core::PersistedStudy> study_list;
  // The last study / trial created by a CreateStudy / CreateTrial record of the replaying worker;
  // never cleared. How a creating operation finds what its own record made: by name it could find a
  // study another writer made after deleting this one.
  std::optional<std::uint32_t> last_created_study_id;
  std::optional<std::uint32_t> last_created_trial_id;
  std::unordered_map<std::uint32_t, kavelin_core::PersistedStudy> studies;
  // A study's slots by trial number; an empty slot is a discarded trial.
  std::unordered_map<std::uint32_t, kavelin_core::TrialSlots> trials;
  // Every trial of a live study, discarded ones included.
  std::unordered_map<std::uint32_t, TrialLocation> trial_locations;
  // A study's trial ids by number, discarded ones included.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> study_trial_ids;
  std::unordered_map<std::uint32_t, kavelin_core::StudyCache> study_caches;
  // The numbers of each study's WAITING and COMPLETE trials; a discarded trial waits for nothing.
  kavelin_core::TrialStateLists lists;
  std::unordered_map<DiscardKey, std::uint32_t, DiscardKeyHash> discarded_counts;
  // Records handed to apply_logs so far, failed and passed-over ones included: where the next
  // replay starts reading.
  std::uint64_t log_count = 0;
  // The ids the next CreateStudy / CreateTrial record gets. Wider than an id so that exhaustion is
  // seen: once 2^32 ids have been given, creation fails for every worker.
  std::uint64_t next_study_id = 0;
  std::uint64_t next_trial_id = 0;
  bool apply_discard = false;

  // ---- Lookups (read-only). `record_worker` is the applied record's worker id, `replaying_worker`
  // the worker id the replay runs under; compared byte for byte. ----

  // true when the study exists; else own record StudyNotFound "Study not found during replay:
  // study_id={}", another worker's false.
  kavelin_core::Result<bool> study_exists(std::uint32_t study_id, std::string_view record_worker,
                                          std::string_view replaying_worker) const;
  // true for a RUNNING or WAITING trial. Unknown id: own TrialNotFound "Trial not found during
  // replay: trial_id={}", else false. Known id with a missing or empty slot: own TrialDiscarded
  // "Trial not found at position: trial_number={}", else false. Finished: own TrialAlreadyFinished
  // "Trial already finished: trial_id={}", else false.
  kavelin_core::Result<bool> trial_exists_and_updatable(std::uint32_t trial_id,
                                                        std::string_view record_worker,
                                                        std::string_view replaying_worker) const;
  // For writers before they append: TrialNotFound "Trial not found during updatable check:
  // trial_id={}", TrialDiscarded "Trial not found at position during updatable check:
  // trial_number={}", TrialAlreadyFinished "Trial already finished and cannot be updated:
  // trial_id={}".
  kavelin_core::Result<void> ensure_trial_updatable(std::uint32_t trial_id) const;
  // The trial in that slot; TrialDiscarded "Trial not found at position: study_id={},
  // trial_number={}" when there is no such live trial.
  kavelin_core::Result<const kavelin_core::PersistedTrial*> trial_from_study_number(
      std::uint32_t study_id, std::uint32_t number) const;
  // The distribution of the name in the study's lowest-numbered trial that holds it among those
  // the journal did not discard -- also where this state keeps discarded trials (found through an
  // index kept by the replay, not by scanning the slots).
  const kavelin_core::Distribution* existing_distribution(std::uint32_t study_id,
                                                          std::string_view param_name) const;
  // The consecutive run of labels stored for the name from index 0, or nothing when there is none
  // or one of them is unreadable.
  std::optional<std::vector<kavelin_core::CategoryLabel>> labels_for_param(
      std::uint32_t study_id, std::string_view param_name) const;

  // Whether a trial record of the study has held a value for the name (discarded trials included,
  // whatever this state does with discards): such a name's labels never change, and a later record
  // giving one of them another text is passed over by every reader.
  bool labels_fixed(std::uint32_t study_id, std::string_view param_name) const;

  // Applies one record (counted first, whatever happens). The first failure ends the record; a
  // failed record changes nothing, except attribute entries set before a failing one and category
  // labels added to the study before a later failure of a CreateTrial or SetTrialParam record.
  kavelin_core::Result<void> apply_logs(JournalLog log, std::string_view replaying_worker);

 private:
  kavelin_core::Result<void> apply_create_study(const JournalLog& log, std::string_view replaying);
  kavelin_core::Result<void> apply_delete_study(const JournalLog& log, std::string_view replaying);
  kavelin_core::Result<void> apply_study_attrs(const JournalLog& log, std::string_view replaying,
                                               kavelin_core::AttrKey::Kind kind);
  kavelin_core::Result<void> apply_create_trial(const JournalLog& log, std::string_view replaying);
  kavelin_core::Result<void> apply_set_trial_param(const JournalLog& log, std::string_view replaying);
  kavelin_core::Result<void> apply_set_trial_state_values(const JournalLog& log,
                                                          std::string_view replaying);
  kavelin_core::Result<void> apply_set_trial_intermediate_value(const JournalLog& log,
                                                                std::string_view replaying);
  kavelin_core::Result<void> apply_set_trial_user_attrs(const JournalLog& log,
                                                        std::string_view replaying);
  kavelin_core::Result<void> apply_set_trial_system_attrs(const JournalLog& log,
                                                          std::string_view replaying);
  kavelin_core::Result<void> apply_discard_trials(const JournalLog& log,
                                                 std::string_view replaying);

  // Per study: parameter name -> numbers of the live trials whose distributions hold it. Kept by
  // the replay (trial creation, set param, discard, study deletion) for existing_distribution.
  // Trials a DiscardTrials record named never enter it, whether this state applies discards or not.
  std::unordered_map<std::uint32_t, std::map<std::string, std::set<std::uint32_t>, std::less<>>>
      param_holders_;
  // Ids of the trials of live studies that a DiscardTrials record discarded (kept also when this
  // state does not apply discards).
  std::unordered_set<std::uint32_t> discarded_ids_;
  // Per study: the names labels_fixed answers true for.
  std::unordered_map<std::uint32_t, std::set<std::string, std::less<>>> held_names_;
  // Name -> id of every live study, so that creating a study does not scan them all.
  std::map<std::string, std::uint32_t, std::less<>> study_ids_by_name_;

  // Adds label attributes the study does not hold yet.
  void add_missing_labels(std::uint32_t study_id, std::string_view param_name,
                          const std::vector<kavelin_core::CategoryLabel>& labels);
};

}  // namespace kavelin_storage::journal
