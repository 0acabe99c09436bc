#include "kavelin_storage/cache.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "kavelin_core/complete_count_check.hpp"
#include "kavelin_core/held_labels.hpp"

namespace kavelin_storage {

using kavelin_core::AttrKey;
using kavelin_core::AttrMap;
using kavelin_core::CategoryLabel;
using kavelin_core::Direction;
using kavelin_core::Distribution;
using kavelin_core::DistributionMap;
using kavelin_core::Error;
using kavelin_core::ErrorKind;
using kavelin_core::fail;
using kavelin_core::IntermediateValueMap;
using kavelin_core::PersistedStudy;
using kavelin_core::PersistedTrial;
using kavelin_core::Result;
using kavelin_core::StudyCache;
using kavelin_core::TrialSlots;
using kavelin_core::TrialState;
using kavelin_core::TrialStateValues;

namespace {

std::unexpected<Error> pass(Error& error) { return std::unexpected<Error>(std::move(error)); }

// The result of a write to a trial: a study found gone on the way took the trial with it, so the
// write is refused as the stores that look the trial up refuse it.
Result<void> trial_write_result(Result<void> result) {
  if (!result && result.error().kind == ErrorKind::StudyNotFound) {
    return fail(ErrorKind::TrialNotFound, {}, result.error().location);
  }
  return result;
}

// Whether a fetched record can be the trial held under its number: the same id and, as far as
// they cannot change, the same start, state and end. A finished trial never changes.
bool same_trial_identity(const PersistedTrial& held, const PersistedTrial& fetched) {
  if (held.trial_id != fetched.trial_id) return false;
  if (kavelin_core::is_finished(held.state())) {
    return held.state() == fetched.state() && held.datetime_start == fetched.datetime_start &&
           held.datetime_complete == fetched.datetime_complete;
  }
  // A waiting trial gets its start when it runs; a running one keeps it.
  return !held.datetime_start || held.datetime_start == fetched.datetime_start;
}

// A store may keep -0.0 without its sign (SQLite keeps a float with no fractional part as an
// integer), so a write holding one is read back instead of applied as given: the copy then holds
// what the store gives back, as a handle opened later reads it.
bool negative_zero(double value) { return value == 0.0 && std::signbit(value); }

}  // namespace

Result<void> CachedStorageBackend::set_categorical_param(std::uint32_t trial_id,
                                                         std::string_view name,
                                                         const Distribution& distribution,
                                                         double value,
                                                         std::span<const CategoryLabel> labels) {
  kavelin_core::require_categorical_over(distribution, labels);
  auto trial = get_trial(trial_id);
  if (!trial) return pass(trial.error());
  auto study = get_study(trial->study_id);
  if (!study) return pass(study.error());
  const auto stored = kavelin_core::get_category_labels(study->attrs, name, labels.size());
  // The trial's own refusal (finished) comes first: set_trial_param gives it.
  if ((!stored || !kavelin_core::stored_alike(*stored, labels)) &&
      kavelin_core::is_updatable(trial->state())) {
    return std::unexpected(kavelin_core::different_choices_error(name));
  }
  return set_trial_param(trial_id, name, distribution, value);
}

CachedStorage::CachedStorage(std::unique_ptr<CachedStorageBackend> backend)
    : backend_(std::move(backend)), apply_discard_(false) {
  if (!backend_) throw kavelin_core::ProgramError("CachedStorage: null backend");
  apply_discard_ = backend_->apply_discard();
}

// ----- held records -----

bool CachedStorage::held_as_finished(const Location& where) const {
  auto list = trials_.find(where.first);
  if (list == trials_.end() || where.second >= list->second.size()) return false;
  const auto& slot = list->second[where.second];
  return slot && kavelin_core::is_finished(slot->state());
}

bool CachedStorage::held_empty(const Location& where) const {
  auto list = trials_.find(where.first);
  if (list == trials_.end() || where.second >= list->second.size()) return false;
  return !list->second[where.second];
}

Result<PersistedTrial*> CachedStorage::held_trial(const Location& where) {
  auto list = trials_.find(where.first);
  if (list == trials_.end()) return fail(ErrorKind::StudyNotFound);
  if (where.second >= list->second.size() || !list->second[where.second]) {
    return fail(ErrorKind::TrialDiscarded);
  }
  return &*list->second[where.second];
}

void CachedStorage::start_study_records(std::uint32_t study_id) {
  verified_marks_.erase(study_id);
  trials_.insert_or_assign(study_id, TrialSlots{});
  complete_.forget_study(study_id);
  study_caches_.insert_or_assign(study_id, StudyCache{});
  unfinished_numbers_.insert_or_assign(study_id, std::set<std::uint32_t>{});
  trial_cursors_.insert_or_assign(study_id, kNoTrialCursor);
  bookkeeping_looked_at_.erase(study_id);
}

void CachedStorage::forget_study(std::uint32_t study_id) {
  ++times_forgotten_[study_id];
  std::erase_if(trial_locations_, [&](const auto& entry) { return entry.second.first == study_id; });
  trials_.erase(study_id);
  complete_.forget_study(study_id);
  study_caches_.erase(study_id);
  unfinished_numbers_.erase(study_id);
  trial_cursors_.erase(study_id);
  discard_cursors_.erase(study_id);
  unfinished_after_whole_.erase(study_id);
  verified_marks_.erase(study_id);
  bookkeeping_looked_at_.erase(study_id);
  category_labels_.forget_study(study_id);
}

void CachedStorage::forget_replaced_studies(const std::vector<PersistedStudy>& fresh) {
  std::unordered_map<std::uint32_t, const std::string*> names;
  for (const auto& study : fresh) names.try_emplace(study.study_id, &study.name);
  std::set<std::uint32_t> gone;
  for (const auto& held : studies_) {
    auto now = names.find(held.study_id);
    if (now == names.end() || *now->second != held.name) gone.insert(held.study_id);
  }
  for (const auto& [study_id, list] : trials_) {
    if (!names.contains(study_id)) gone.insert(study_id);
  }
  for (std::uint32_t study_id : category_labels_.studies()) {
    if (!names.contains(study_id)) gone.insert(study_id);
  }
  for (std::uint32_t study_id : gone) forget_study(study_id);
}

bool CachedStorage::held_study_replaced(std::uint32_t study_id,
                                        std::span<const PersistedTrial> fetched) const {
  const auto list = trials_.find(study_id);
  for (const auto& trial : fetched) {
    if (auto known = trial_locations_.find(trial.trial_id);
        known != trial_locations_.end() && known->second.first == study_id &&
        known->second.second != trial.number) {
      return true;
    }
    if (list == trials_.end() || trial.number >= list->second.size()) continue;
    const auto& held = list->second[trial.number];
    if (held && !same_trial_identity(*held, trial)) return true;
  }
  return false;
}

Result<void> CachedStorage::still_located(std::uint32_t trial_id, const Location& where) const {
  auto known = trial_locations_.find(trial_id);
  if (known == trial_locations_.end() || known->second != where) {
    return fail(ErrorKind::TrialNotFound);
  }
  return {};
}

std::uint64_t CachedStorage::times_forgotten(std::uint32_t study_id) const {
  auto it = times_forgotten_.find(study_id);
  return it == times_forgotten_.end() ? 0 : it->second;
}

Result<void> CachedStorage::still_the_trial(std::uint32_t trial_id, const Location& where,
                                            std::uint64_t forgotten_before) const {
  if (times_forgotten(where.first) != forgotten_before) return fail(ErrorKind::TrialNotFound);
  return still_located(trial_id, where);
}

Result<void> CachedStorage::ensure_study_list(std::uint32_t study_id) {
  if (trials_.contains(study_id)) return {};
  // A refresh that finds nothing creates no list, so a study that exists but has no trial yet (made
  // by another process, or before this storage was opened) would read as missing.
  auto study = backend_->get_study(study_id);
  if (!study) return pass(study.error());
  hold_study(std::move(*study));
  trials_.try_emplace(study_id);
  study_caches_.try_emplace(study_id);
  unfinished_numbers_.try_emplace(study_id);
  trial_cursors_.try_emplace(study_id, kNoTrialCursor);
  return {};
}

PersistedStudy* CachedStorage::hold_study(PersistedStudy study) {
  for (auto& held : studies_) {
    if (held.study_id == study.study_id) {
      if (held.name != study.name) forget_study(study.study_id);
      held = std::move(study);
      return &held;
    }
  }
  studies_.push_back(std::move(study));
  return &studies_.back();
}

std::int64_t CachedStorage::trial_cursor(std::uint32_t study_id) const {
  auto it = trial_cursors_.find(study_id);
  return it == trial_cursors_.end() ? kNoTrialCursor : it->second;
}

std::vector<std::uint32_t> CachedStorage::unfinished_numbers(std::uint32_t study_id) const {
  auto it = unfinished_numbers_.find(study_id);
  if (it == unfinished_numbers_.end()) return {};
  return std::vector<std::uint32_t>(it->second.begin(), it->second.end());
}

std::uint64_t CachedStorage::looked_at(std::uint32_t study_id) const {
  std::uint64_t n = 0;
  if (auto it = bookkeeping_looked_at_.find(study_id); it != bookkeeping_looked_at_.end()) {
    n += it->second;
  }
  if (auto it = study_caches_.find(study_id); it != study_caches_.end()) {
    n += it->second.looked_at();
  }
  return n;
}

std::optional<std::string> CachedStorage::discard_cursor(std::uint32_t study_id) const {
  auto it = discard_cursors_.find(study_id);
  if (it == discard_cursors_.end()) return std::nullopt;
  return it->second;
}

// ----- refresh -----

Result<void> CachedStorage::refresh_trials(std::uint32_t study_id) {
  return refresh(study_id, std::nullopt);
}

std::int64_t CachedStorage::unseen_cursor(std::uint32_t study_id) const {
  std::int64_t cursor = trial_cursor(study_id);
  if (auto held = trials_.find(study_id); held != trials_.end()) {
    cursor = std::max(cursor, static_cast<std::int64_t>(held->second.size()) - 1);
  }
  return cursor;
}

Result<void> CachedStorage::refresh(std::uint32_t study_id,
                                    std::optional<std::span<const std::uint32_t>> only) {
  // Asked before the read: a commit made after it moves the next mark, so at worst the next read
  // of the study is whole again for nothing.
  std::optional<std::uint64_t> mark;
  if (!only) {
    auto read = backend_->others_write_mark();
    if (!read) return pass(read.error());
    mark = *read;
  }
  return refresh_marked(study_id, only, mark);
}

Result<void> CachedStorage::refresh_complete(std::uint32_t study_id) {
  auto listed = unfinished_numbers_.find(study_id);
  if (!holds_study(study_id) || listed == unfinished_numbers_.end() ||
      listed->second.size() <= kavelin_core::kFewUnfinishedReadAgain) {
    return refresh_trials(study_id);
  }
  auto mark = backend_->others_write_mark();
  if (!mark) return pass(mark.error());
  if (*mark) return refresh_marked(study_id, std::nullopt, *mark);
  // A backend that cannot tell whether others wrote: the trials never seen, then the held
  // unfinished ones only when the backend counts other COMPLETE trials than held.
  if (auto fresh = refresh(study_id, std::span<const std::uint32_t>()); !fresh) return fresh;
  auto same = kavelin_core::same_complete_count(
      [&](std::span<const TrialState> states) { return backend_->get_n_trials(study_id, states); },
      [&]() -> Result<std::optional<std::size_t>> {
        auto held = trials_.find(study_id);
        if (held == trials_.end()) return std::nullopt;
        return complete_.trials(study_id, held->second).size();
      });
  if (!same) return pass(same.error());
  if (*same) return {};
  return refresh_trials(study_id);
}

Result<void> CachedStorage::refresh_marked(std::uint32_t study_id,
                                           std::optional<std::span<const std::uint32_t>> only,
                                           std::optional<std::uint64_t> mark) {
  // A second round only after the first found the study replaced and dropped what it held.
  for (int round = 0;; ++round) {
    std::vector<std::uint32_t> unfinished;
    std::int64_t cursor = trial_cursor(study_id);
    // Nobody else has committed since the last whole read of the study: the trials held as
    // unfinished are what it read, or what this cache wrote since and holds as written, so a read
    // of the trials never seen is as good as a whole one.
    bool verified = false;
    if (!only && mark) {
      auto last = verified_marks_.find(study_id);
      verified = last != verified_marks_.end() && last->second == *mark;
      if (verified) only = std::span<const std::uint32_t>();
    }
    const bool whole = !only;
    if (!whole) {
      cursor = unseen_cursor(study_id);
      unfinished.assign(only->begin(), only->end());
    } else {
      unfinished = unfinished_numbers(study_id);
    }

    // The discards are read before the trials. The two are separate reads of a store that other
    // processes change in between, and an empty slot counts as final when discarding applies. Read
    // the other way round, a trial created and discarded after the trial read would stretch the
    // list over live trials that read never saw, and the cursor would pass them for good. Read
    // first, every number reported already exists when the trials are read, so a gap the trial
    // read leaves above the cursor is a discarded trial.
    DiscardedTrialsDiff discarded;
    if (apply_discard_) {
      std::optional<std::string_view> since;
      if (auto it = discard_cursors_.find(study_id); it != discard_cursors_.end()) since = it->second;
      auto diff = backend_->get_discarded_trials_diff(study_id, since);
      if (!diff) return pass(diff.error());
      discarded = std::move(*diff);
    }

    auto fetched = backend_->get_trials_diff(study_id, unfinished, cursor);
    if (!fetched) {
      // Nothing held of a study that is gone is served again (its trials, their locations).
      if (fetched.error().kind == ErrorKind::StudyNotFound) forget_study(study_id);
      return pass(fetched.error());  // the discards read are dropped with it
    }

    // Both calls succeeded: from here on nothing fails, so the change is applied whole.
    if (round == 0 && held_study_replaced(study_id, *fetched)) {
      // Read again from nothing: the trials fetched were asked for against the old study's cursor.
      forget_study(study_id);
      continue;
    }
    if (!unfinished.empty()) {
      // Every number asked for was held, so it exists: one left out is a trial the backend hides
      // as discarded. A backend may hide discards it never reports (one written in Python), or
      // start hiding them after saying at construction that it would not (a journal that has
      // none yet); held on as unfinished, such a trial would be offered to every ask for good.
      std::set<std::uint32_t> missing(unfinished.begin(), unfinished.end());
      for (const auto& trial : *fetched) missing.erase(trial.number);
      discarded.numbers.insert(discarded.numbers.end(), missing.begin(), missing.end());
    }
    apply_refresh(study_id, std::move(discarded), std::move(*fetched));
    if (whole || verified) {
      auto listed = unfinished_numbers_.find(study_id);
      unfinished_after_whole_.insert_or_assign(
          study_id, listed == unfinished_numbers_.end() ? 0 : listed->second.size());
    }
    if (whole) {
      if (mark) {
        verified_marks_.insert_or_assign(study_id, *mark);
      } else {
        verified_marks_.erase(study_id);
      }
    }
    return {};
  }
}

Result<void> CachedStorage::reread_if_grown(std::uint32_t study_id) {
  // Slack for the trials of a few other workers, so a whole refresh comes at most once per that
  // many trials written elsewhere.
  constexpr std::size_t kSlack = 32;
  auto listed = unfinished_numbers_.find(study_id);
  if (listed == unfinished_numbers_.end()) return {};
  auto base = unfinished_after_whole_.find(study_id);
  const std::size_t left = base == unfinished_after_whole_.end() ? 0 : base->second;
  if (listed->second.size() <= 2 * left + kSlack) return {};
  return refresh_trials(study_id);
}

Result<void> CachedStorage::write_and_refresh(std::uint32_t study_id, std::uint32_t number,
                                              const std::function<Result<void>()>& write,
                                              bool whole, bool read_back) {
  auto result = [&]() -> Result<void> {
    // The refresh and the checks before the write belong to the write's unit too: what they read is
    // what others had committed, so it stands even when the write is undone. Inside the unit the
    // trials held as unfinished are fetched again only when the checks look at them: every read
    // refreshes them before it answers, and under many workers they are most of what a refresh reads.
    if (auto reread = reread_if_grown(study_id); !reread) return reread;
    // In a unit that reads the trial back, that read tells a study replaced under its id as well as
    // one before the write would, and a replaced study undoes the unit: the refresh before the write
    // need not fetch the trial, which keeps the unit shorter, and with it the time it holds the
    // store's write lock.
    const bool checked_after =
        read_back && !whole && !apply_discard_ && backend_->reads_in_write_units();
    auto refreshed_write = [&]() -> Result<void> {
      std::optional<std::span<const std::uint32_t>> only;
      if (!whole) only = std::span(&number, checked_after ? 0 : 1);
      if (auto refreshed = refresh(study_id, only); !refreshed) return refreshed;
      return write();
    };
    if (apply_discard_) {
      // The discards are read before the trials (see refresh_trials), which one unit cannot do. The
      // read after the write fetches the trial written, as a unit would; the others held as
      // unfinished wait for the next read of the study's trials here too.
      if (auto written = refreshed_write(); !written) return written;
      list_unfinished(study_id, number);
      if (whole) {
        // A whole read passes over the trials held as unfinished while nobody else has written:
        // the trial written here is read on its own below.
        if (auto refreshed = refresh_trials(study_id); !refreshed) return refreshed;
      }
      return refresh(study_id, std::span(&number, 1));
    }
    if (!read_back && !backend_->reads_in_write_units()) {
      // Nothing to read after the write, and no unit to make of the two.
      if (auto written = refreshed_write(); !written) return written;
      list_unfinished(study_id, number);
      return {};
    }
    // The unit refreshed the study just before the write, and nobody else writes inside it: only the
    // trial written can differ from what that refresh read. (Over a backend without units the others'
    // changes made in between reach the cache at its next refresh, as they would a moment later.)
    const std::uint32_t written_numbers[] = {number};
    const std::span<const std::uint32_t> listed(written_numbers, read_back ? 1 : 0);
    bool written = false;
    bool replaced = false;
    CachedStorageBackend::TrialsCheck check;
    if (checked_after) {
      check = [&](const std::vector<PersistedTrial>& trials) -> Result<void> {
        replaced = held_study_replaced(study_id, trials);
        if (replaced) return fail(ErrorKind::TrialNotFound);
        return {};
      };
    }
    auto fetched = backend_->write_then_trials_diff(
        study_id,
        [&]() -> Result<void> {
          auto result = refreshed_write();
          written = result.has_value();
          return result;
        },
        listed, kListedTrialsOnly, check);
    if (replaced) {
      // The unit was undone: the trial written was another study's, which now has the id.
      forget_study(study_id);
      return fail(ErrorKind::TrialNotFound);
    }
    // Listed even when the read failed: the write may stand, and the next refresh fetches it.
    if (written) list_unfinished(study_id, number);
    if (!fetched && !written && checked_after &&
        fetched.error().kind == ErrorKind::TrialAlreadyFinished) {
      // Refused because the trial moved on elsewhere (finished, or started by another worker): the
      // unit did not read it, so it is read now, and the cache holds what the store holds. Its own
      // failure changes nothing of the answer.
      (void)refresh(study_id, std::span(&number, 1));
    }
    if (!fetched) return pass(fetched.error());
    if (held_study_replaced(study_id, *fetched)) {
      forget_study(study_id);
      return refresh_trials(study_id);
    }
    apply_refresh(study_id, DiscardedTrialsDiff{}, std::move(*fetched));
    return {};
  }();
  // A write that stands while what follows it failed (a read after it, outside a unit) leaves the
  // trial as this cache last read it: the next read of the study is whole.
  if (!result) verified_marks_.erase(study_id);
  return result;
}

void CachedStorage::apply_refresh(std::uint32_t study_id, DiscardedTrialsDiff discarded,
                                  std::vector<PersistedTrial> fetched) {
  if (discarded.cursor) discard_cursors_.insert_or_assign(study_id, std::move(*discarded.cursor));
  if (fetched.empty() && discarded.numbers.empty()) return;

  // A trial id held in another study was handed out again: that study is gone.
  std::vector<std::uint32_t> gone;
  for (const auto& trial : fetched) {
    auto known = trial_locations_.find(trial.trial_id);
    if (known != trial_locations_.end() && known->second.first != study_id) {
      gone.push_back(known->second.first);
    }
  }
  for (std::uint32_t other : gone) forget_study(other);

  TrialSlots& list = trials_[study_id];
  const std::size_t first_new_slot = list.size();
  std::uint64_t length = list.size();
  for (const auto& trial : fetched) {
    length = std::max<std::uint64_t>(length, std::uint64_t{trial.number} + 1);
  }
  for (std::uint32_t number : discarded.numbers) {
    length = std::max<std::uint64_t>(length, std::uint64_t{number} + 1);
  }
  if (length > list.size()) list.resize(static_cast<std::size_t>(length));

  std::vector<std::uint32_t> touched;
  touched.reserve(fetched.size() + discarded.numbers.size());
  for (auto& trial : fetched) {
    const std::uint32_t number = trial.number;
    trial_locations_.insert_or_assign(trial.trial_id, Location{study_id, number});
    complete_.note(study_id, number, trial.state());
    list[number] = std::move(trial);
    touched.push_back(number);
  }
  for (std::uint32_t number : discarded.numbers) {
    list[number].reset();
    complete_.note(study_id, number, std::nullopt);
    touched.push_back(number);
  }

  study_caches_[study_id].update(list, touched);
  update_trial_bookkeeping(study_id, touched, first_new_slot);
}

void CachedStorage::recompute_trial_bookkeeping(std::uint32_t study_id) {
  auto list = trials_.find(study_id);
  if (list == trials_.end()) return;
  std::int64_t cursor = trial_cursor(study_id);
  std::set<std::uint32_t> unfinished;
  const TrialSlots& slots = list->second;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (!slot) {
      // A hidden discarded trial never changes again, so it is final. Without discarding an empty
      // slot is a number not fetched: it neither counts as final nor is listed for fetching.
      if (apply_discard_) cursor = std::max(cursor, static_cast<std::int64_t>(i));
    } else if (kavelin_core::is_finished(slot->state())) {
      cursor = std::max(cursor, static_cast<std::int64_t>(slot->number));
    } else {
      unfinished.insert(slot->number);
    }
  }
  unfinished_numbers_.insert_or_assign(study_id, std::move(unfinished));
  trial_cursors_.insert_or_assign(study_id, cursor);
}

void CachedStorage::update_trial_bookkeeping(std::uint32_t study_id,
                                             std::span<const std::uint32_t> touched,
                                             std::size_t first_new_slot) {
  auto list = trials_.find(study_id);
  if (list == trials_.end()) return;
  const TrialSlots& slots = list->second;
  std::int64_t& cursor = trial_cursors_.try_emplace(study_id, kNoTrialCursor).first->second;
  std::set<std::uint32_t>& unfinished = unfinished_numbers_[study_id];
  std::uint64_t& looked_at = bookkeeping_looked_at_[study_id];
  const auto raise = [&](std::size_t number) {
    cursor = std::max(cursor, static_cast<std::int64_t>(number));
  };
  // Only the slots just changed and the new slots can differ from what the last update saw. A
  // number listed and not touched still holds what it held: an unfinished trial, or one written
  // here whose read is still to come. Every other slot was final (or, without discarding, not
  // fetched).
  if (apply_discard_) {
    for (std::size_t i = first_new_slot; i < slots.size(); ++i) {
      ++looked_at;
      if (!slots[i]) raise(i);
    }
  }
  for (std::uint32_t number : touched) {
    ++looked_at;
    const bool held = number < slots.size() && slots[number].has_value();
    if (held && !kavelin_core::is_finished(slots[number]->state())) {
      unfinished.insert(number);
      continue;
    }
    unfinished.erase(number);
    // A hidden discarded trial never changes again, so it is final.
    if (held || (apply_discard_ && number < slots.size())) raise(number);
  }
}

Result<std::pair<std::uint32_t, std::uint32_t>> CachedStorage::resolve_trial_location(
    std::uint32_t trial_id) {
  if (auto it = trial_locations_.find(trial_id); it != trial_locations_.end()) {
    // A location into a study whose trials are not held (learnt from the number alone, or held
    // before the study was dropped) may name a study that is gone: the backend is asked again.
    if (trials_.contains(it->second.first)) return it->second;
  }
  auto trial = backend_->get_trial(trial_id);
  if (!trial) return pass(trial.error());
  const Location where{trial->study_id, trial->number};
  if (held_study_replaced(where.first, std::span(&*trial, 1))) forget_study(where.first);
  trial_locations_.insert_or_assign(trial_id, where);
  // The fetched record is dropped: the refresh puts the study's current trials in place.
  if (auto refreshed = refresh_trials(where.first); !refreshed) return pass(refreshed.error());
  return where;
}

// ----- studies -----

Result<const PersistedStudy*> CachedStorage::create_new_study(std::string name,
                                                              std::vector<Direction> directions) {
  auto created = backend_->create_new_study(std::move(name), std::move(directions));
  if (!created) return pass(created.error());
  const std::uint32_t study_id = created->study_id;
  // The id may be one a deleted study had (the store can reuse ids): nothing held under it from
  // before belongs to the new study, which has no trials, labels or discards yet.
  forget_study(study_id);
  const PersistedStudy* held = hold_study(std::move(*created));
  start_study_records(study_id);
  return held;
}

Result<void> CachedStorage::delete_study(std::uint32_t study_id) {
  if (auto deleted = backend_->delete_study(study_id); !deleted) return deleted;
  std::erase_if(studies_, [&](const PersistedStudy& s) { return s.study_id == study_id; });
  // Every location in the study goes, discarded trials' included: their ids may be handed out again.
  forget_study(study_id);
  return {};
}

Result<const std::vector<PersistedStudy>*> CachedStorage::get_studies() {
  auto studies = backend_->get_studies();
  if (!studies) return pass(studies.error());
  forget_replaced_studies(*studies);
  studies_ = std::move(*studies);
  return &studies_;
}

Result<const PersistedStudy*> CachedStorage::get_study(std::uint32_t study_id) {
  auto study = backend_->get_study(study_id);
  if (!study) {
    if (study.error().kind == ErrorKind::StudyNotFound) forget_study(study_id);
    return pass(study.error());
  }
  return hold_study(std::move(*study));
}

Result<const PersistedStudy*> CachedStorage::get_study_by_name(std::string_view name) {
  auto study = backend_->get_study_by_name(name);
  if (!study) return pass(study.error());
  return hold_study(std::move(*study));
}

Result<std::string> CachedStorage::get_study_attr(std::uint32_t study_id, const AttrKey& key) {
  return backend_->get_study_attr(study_id, key);
}

Result<void> CachedStorage::keep_held_labels(std::uint32_t study_id, const AttrMap& attrs) {
  if (!kavelin_core::has_label_attrs(attrs)) return {};
  // Read afresh: labels and values may have been stored elsewhere since they were last read.
  auto study = backend_->get_study(study_id);
  if (!study) return pass(study.error());
  auto slots = get_trials(study_id);
  if (!slots) return pass(slots.error());
  const StudyCache& cache = study_caches_[study_id];
  // A hidden discarded trial may have held any parameter.
  const bool discarded = std::any_of((*slots)->begin(), (*slots)->end(),
                                     [](const auto& slot) { return !slot.has_value(); });
  auto held = [&](std::string_view param) -> Result<bool> {
    return discarded || cache.distributions.contains(param) ||
           kavelin_core::find_recorded_distribution(**slots, param) != nullptr;
  };
  return kavelin_core::keep_held_labels(attrs, study->attrs, held);
}

Result<void> CachedStorage::set_study_attrs(std::uint32_t study_id, AttrMap attrs,
                                            bool refuse_overwrite) {
  // With refuse_overwrite no stored label changes anyway.
  if (!refuse_overwrite) {
    if (auto kept = keep_held_labels(study_id, attrs); !kept) return kept;
  }
  if (auto written = backend_->set_study_attrs(study_id, attrs, refuse_overwrite); !written) {
    return written;
  }
  // The study is read again alone: a call about one study reads that study only.
  auto study = backend_->get_study(study_id);
  if (!study) {
    if (study.error().kind == ErrorKind::StudyNotFound) forget_study(study_id);
    return pass(study.error());
  }
  PersistedStudy* held = hold_study(std::move(*study));
  // Labels written as plain attributes are read again rather than served from what was held.
  category_labels_.forget_written(study_id, attrs);
  for (auto& [key, value] : attrs) held->attrs.insert_or_assign(key, std::move(value));
  return {};
}

Result<void> CachedStorage::set_category_labels(std::uint32_t study_id, std::string_view name,
                                                std::vector<CategoryLabel> labels) {
  auto written = backend_->set_study_attrs(
      study_id, kavelin_core::category_labels_to_attrs(name, labels), /*refuse_overwrite=*/true);
  if (!written) return written;
  // Read afresh from now on: the list is held only once a trial holds values for it (below).
  category_labels_.forget_study(study_id);
  return {};
}

Result<std::optional<std::vector<CategoryLabel>>> CachedStorage::get_category_labels(
    std::uint32_t study_id, std::string_view name, std::uint64_t n) {
  // The whole stored list is held, so that a check asking for one label more than another caller
  // read first sees the labels that are really there.
  if (auto held = category_labels_.find(study_id, name, n)) return std::move(*held);
  auto study = get_study(study_id);
  if (!study) return pass(study.error());
  const auto trials = trials_.find(study_id);
  const bool indexed = trials != trials_.end() &&
                       kavelin_core::find_recorded_distribution(trials->second, name) != nullptr;
  return category_labels_.take(study_id, name,
                               kavelin_core::stored_category_labels((*study)->attrs, name),
                               indexed, n);
}

// ----- trial reads -----

Result<const TrialSlots*> CachedStorage::get_trials(std::uint32_t study_id) {
  if (auto refreshed = refresh_trials(study_id); !refreshed) return pass(refreshed.error());
  return hand_out_slots(study_id);
}

Result<const TrialSlots*> CachedStorage::hand_out_slots(std::uint32_t study_id) {
  if (auto ensured = ensure_study_list(study_id); !ensured) return pass(ensured.error());
  const TrialSlots& list = trials_.at(study_id);
  // Every change to the held slots tells the search-space cache which numbers it touched, so only
  // slots new to it are left to look at, whatever is still unfinished.
  study_caches_[study_id].update(list, std::span<const std::uint32_t>());
  return &list;
}

Result<const PersistedTrial*> CachedStorage::get_trial(std::uint32_t trial_id) {
  auto where = resolve_trial_location(trial_id);
  if (!where) return pass(where.error());
  if (!held_as_finished(*where)) {
    // The answer is that one trial, read afresh (with the trials never seen, which may show the
    // study replaced). The others held as unfinished are left to the next read of the study: ask
    // reads each waiting trial it tries this way, so a batch of enqueued trials would otherwise be
    // read again whole at every ask.
    const std::uint64_t forgotten = times_forgotten(where->first);
    if (auto refreshed = refresh(where->first, std::span(&where->second, 1)); !refreshed) {
      return pass(refreshed.error());
    }
    if (auto same = still_the_trial(trial_id, *where, forgotten); !same) return pass(same.error());
  }
  return get_cached_trial(trial_id);
}

Result<const PersistedTrial*> CachedStorage::get_cached_trial(std::uint32_t trial_id) const {
  auto where = trial_locations_.find(trial_id);
  if (where == trial_locations_.end()) return fail(ErrorKind::TrialNotFound);
  const auto [study_id, number] = where->second;
  auto list = trials_.find(study_id);
  if (list == trials_.end()) return fail(ErrorKind::StudyNotFound);
  if (number >= list->second.size() || !list->second[number]) return fail(ErrorKind::TrialDiscarded);
  return &*list->second[number];
}

Result<std::vector<std::uint32_t>> CachedStorage::get_waiting_trial_ids(std::uint32_t study_id) {
  if (!holds_study(study_id)) {
    if (auto trials = get_trials(study_id); !trials) return pass(trials.error());
  } else {
    // Trials stored since the last read, a waiting one included, are read now, so that the ask
    // that lists them starts it; those held as unfinished are not read again (starting one reads
    // it), so the cost follows what is new rather than the study.
    if (auto reread = reread_if_grown(study_id); !reread) return pass(reread.error());
    if (auto refreshed = refresh(study_id, std::span<const std::uint32_t>()); !refreshed) {
      return pass(refreshed.error());
    }
    if (auto ensured = ensure_study_list(study_id); !ensured) return pass(ensured.error());
  }
  const TrialSlots& list = trials_.at(study_id);
  std::vector<std::uint32_t> ids;
  for (std::uint32_t number : unfinished_numbers_[study_id]) {  // ascending
    if (number < list.size() && list[number] && list[number]->state() == TrialState::WAITING) {
      ids.push_back(list[number]->trial_id);
    }
  }
  return ids;
}

Result<const TrialSlots*> CachedStorage::get_trials_for_complete(std::uint32_t study_id) {
  if (auto refreshed = refresh_complete(study_id); !refreshed) return pass(refreshed.error());
  return hand_out_slots(study_id);
}

Result<std::vector<const PersistedTrial*>> CachedStorage::get_complete_trials(
    std::uint32_t study_id) {
  auto slots = get_trials_for_complete(study_id);
  if (!slots) return pass(slots.error());
  return complete_.trials(study_id, **slots);
}

Result<std::uint32_t> CachedStorage::get_trial_number_from_id(std::uint32_t trial_id) {
  if (auto it = trial_locations_.find(trial_id); it != trial_locations_.end()) {
    return it->second.second;
  }
  auto trial = backend_->get_trial(trial_id);
  if (!trial) return pass(trial.error());
  trial_locations_.insert_or_assign(trial_id, Location{trial->study_id, trial->number});
  return trial->number;
}

Result<std::uint32_t> CachedStorage::get_trial_id_from_study_id_trial_number(
    std::uint32_t study_id, std::uint32_t number) {
  // The answer depends on that one trial (and on the trials never seen, which may include it or
  // show the study replaced): the others held as unfinished are left to the next whole refresh.
  std::optional<std::span<const std::uint32_t>> only;
  if (auto held = trials_.find(study_id); held != trials_.end() && number < held->second.size()) {
    only = std::span(&number, 1);
  }
  if (auto refreshed = refresh(study_id, only); !refreshed) return pass(refreshed.error());
  if (auto ensured = ensure_study_list(study_id); !ensured) return pass(ensured.error());
  const TrialSlots& list = trials_.at(study_id);
  if (number >= list.size() || !list[number]) return fail(ErrorKind::TrialDiscarded);
  return list[number]->trial_id;
}

Result<DistributionMap> CachedStorage::get_joint_search_space(std::uint32_t study_id) {
  if (auto trials = get_trials_for_complete(study_id); !trials) return pass(trials.error());
  return study_caches_[study_id].get_joint_search_space();
}

Result<std::uint32_t> CachedStorage::get_n_trials(
    std::uint32_t study_id, std::optional<std::span<const TrialState>> states) {
  return backend_->get_n_trials(study_id, states);
}

// ----- trial writes -----

Result<PersistedTrial*> CachedStorage::place_new_trial(std::uint32_t study_id, PersistedTrial trial) {
  const std::uint32_t number = trial.number;
  if (auto held = trials_.find(study_id); held != trials_.end() && number < held->second.size()) {
    // A new trial is numbered above every trial of its study, so the trials held under this id
    // are another study's.
    forget_study(study_id);
  }
  trial_locations_.insert_or_assign(trial.trial_id, Location{study_id, number});
  const auto held = trials_.find(study_id);
  const std::uint64_t held_count = held == trials_.end() ? 0 : held->second.size();
  if (number > held_count) {
    // Trials numbered in between were created elsewhere.
    if (auto refreshed = refresh_trials(study_id); !refreshed) return pass(refreshed.error());
  }
  TrialSlots& list = trials_[study_id];
  if (list.size() <= number) list.resize(static_cast<std::size_t>(number) + 1);
  complete_.note(study_id, number, trial.state());
  list[number] = std::move(trial);
  study_caches_[study_id].update(list, std::span(&number, 1));
  return &*list[number];
}

void CachedStorage::list_unfinished(std::uint32_t study_id, std::uint32_t number) {
  // A refresh in the unit may have listed it already.
  unfinished_numbers_[study_id].insert(number);
}

Result<PersistedTrial*> CachedStorage::create_and_place(
    std::uint32_t study_id, const std::function<Result<PersistedTrial>()>& create) {
  if (auto reread = reread_if_grown(study_id); !reread) return pass(reread.error());
  if (apply_discard_ || !backend_->reads_in_write_units()) {
    // The discards are read before the trials (see refresh_trials), which one unit cannot do; and
    // without units a read after the creation costs a call, which only a gap below it needs.
    auto created = create();
    if (!created) return pass(created.error());
    return place_new_trial(study_id, std::move(*created));
  }
  // The trials made elsewhere since the last refresh are read in the creation's unit, just before
  // it: numbered below the new trial, they would otherwise need a read of their own right after
  // it. Read before the creation, the read leaves out the new trial, which is known in full, so
  // the unit reads nothing of it. Those held as unfinished are left to the next refresh, as a
  // creation without a gap leaves them. A refresh that stands when the creation is undone is
  // what others had committed.
  std::optional<PersistedTrial> created;
  auto done = backend_->write_then_trials_diff(
      study_id,
      [&]() -> Result<void> {
        if (auto refreshed = refresh(study_id, std::span<const std::uint32_t>()); !refreshed) {
          return refreshed;
        }
        auto made = create();
        if (!made) return pass(made.error());
        created = std::move(*made);
        return {};
      },
      {}, kListedTrialsOnly);
  if (!done) return pass(done.error());
  if (!created) throw kavelin_core::ProgramError("CachedStorage: a unit without the creation");
  const std::uint32_t number = created->number;
  const auto held = trials_.find(study_id);
  if ((held != trials_.end() && number < held->second.size()) ||
      held_study_replaced(study_id, std::span(&*created, 1))) {
    // Another study had the id (see place_new_trial).
    forget_study(study_id);
    return place_new_trial(study_id, std::move(*created));
  }
  // Placed as a trial the unit read: the trial ids the refresh checks, the slot and the bookkeeping.
  std::vector<PersistedTrial> placed;
  placed.push_back(std::move(*created));
  apply_refresh(study_id, DiscardedTrialsDiff{}, std::move(placed));
  return &*trials_.at(study_id)[number];
}

Result<const PersistedTrial*> CachedStorage::create_new_trial(std::uint32_t study_id) {
  auto placed = create_and_place(study_id, [&] { return backend_->create_new_trial(study_id); });
  if (!placed) return pass(placed.error());
  list_unfinished(study_id, (*placed)->number);
  return *placed;
}

Result<const PersistedTrial*> CachedStorage::create_new_trial_from_template(
    std::uint32_t study_id, const PersistedTrial& template_trial) {
  auto placed = create_and_place(study_id, [&] {
    return backend_->create_new_trial_from_template(study_id, template_trial);
  });
  if (!placed) return pass(placed.error());
  const PersistedTrial& trial = **placed;
  if (kavelin_core::is_finished(trial.state())) {
    std::int64_t& cursor = trial_cursors_.try_emplace(study_id, kNoTrialCursor).first->second;
    cursor = std::max(cursor, static_cast<std::int64_t>(trial.number));
  } else {
    list_unfinished(study_id, trial.number);
  }
  return *placed;
}

Result<void> CachedStorage::set_trial_param(std::uint32_t trial_id, std::string_view name,
                                            const Distribution& distribution, double value) {
  return write_param(trial_id, name, distribution, value,
                     [&] { return backend_->set_trial_param(trial_id, name, distribution, value); });
}

Result<void> CachedStorage::set_categorical_param(std::uint32_t trial_id, std::string_view name,
                                                  const Distribution& distribution, double value,
                                                  std::span<const CategoryLabel> labels) {
  kavelin_core::require_categorical_over(distribution, labels);
  // Without units the backend cannot decide the check and the write together, and the default
  // check answers labels a trial holds from memory.
  if (!backend_->reads_in_write_units()) {
    return Storage::set_categorical_param(trial_id, name, distribution, value, labels);
  }
  // Decided in the backend's unit, so labels replaced elsewhere since they were stored here refuse
  // the value instead of indexing it.
  return write_param(trial_id, name, distribution, value, [&] {
    return backend_->set_categorical_param(trial_id, name, distribution, value, labels);
  });
}

Result<void> CachedStorage::write_param(std::uint32_t trial_id, std::string_view name,
                                        const Distribution& distribution, double value,
                                        const std::function<Result<void>()>& write) {
  auto where = resolve_trial_location(trial_id);
  if (!where) return pass(where.error());
  if (held_as_finished(*where)) return fail(ErrorKind::TrialAlreadyFinished);
  const auto [study_id, number] = *where;
  const std::uint64_t forgotten = times_forgotten(study_id);
  // Runs right after the unit's refresh (write_and_refresh).
  auto checked_write = [&]() -> Result<void> {
    if (auto same = still_the_trial(trial_id, *where, forgotten); !same) return same;
    if (apply_discard_ && held_empty(*where)) return fail(ErrorKind::TrialDiscarded);
    if (held_as_finished(*where)) return fail(ErrorKind::TrialAlreadyFinished);
    // Only distributions set through this cache are known here; the backend has the last word.
    const StudyCache& cache = study_caches_[study_id];
    const Distribution* recorded = nullptr;
    if (auto it = cache.distributions.find(name); it != cache.distributions.end()) {
      recorded = &it->second;
    } else if (auto held = trials_.find(study_id); held != trials_.end()) {
      // Not set through this cache yet: trials added from templates or by other processes count.
      recorded = kavelin_core::find_recorded_distribution(held->second, name);
    }
    if (recorded != nullptr && !recorded->check_compatibility(distribution)) {
      return fail(ErrorKind::IncompatibleDistribution);
    }
    return write();
  };
  // A name not set through this cache yet is checked against every held trial, so those that are
  // unfinished are fetched again too.
  const bool whole = !study_caches_[study_id].distributions.contains(name);
  // What the write stores is applied below as it was given, so it is not read back, but for a
  // negative zero.
  const bool read_back = negative_zero(value);
  if (auto refreshed = write_and_refresh(study_id, number, checked_write, whole, read_back);
      !refreshed) {
    return trial_write_result(std::move(refreshed));
  }
  if (auto located = still_located(trial_id, *where); !located) return located;
  auto held = held_trial(*where);
  if (!held) return pass(held.error());
  if (!read_back) {
    (*held)->distributions.insert_or_assign(std::string(name), distribution);
    (*held)->params.insert_or_assign(std::string(name), value);
  }
  StudyCache& cache = study_caches_[study_id];
  cache.distributions.insert_or_assign(std::string(name), distribution);
  cache.update(trials_.at(study_id), std::span(&number, 1));
  return {};
}

Result<void> CachedStorage::set_trial_state_values(std::uint32_t trial_id,
                                                   TrialStateValues state_values) {
  auto where = resolve_trial_location(trial_id);
  if (!where) return pass(where.error());
  // No finished-state test here: the backend refuses a finished trial.
  if (apply_discard_ && held_empty(*where)) return fail(ErrorKind::TrialDiscarded);
  const auto [study_id, number] = *where;
  const std::uint64_t forgotten = times_forgotten(study_id);
  // Refreshed first, in the write's unit: a study replaced under its id since the trial was
  // resolved is seen there, and its successor's trial is never finished in the old one's name.
  auto checked_write = [&]() -> Result<void> {
    if (auto same = still_the_trial(trial_id, *where, forgotten); !same) return same;
    return backend_->set_trial_state_values(trial_id, state_values);
  };
  if (auto refreshed = write_and_refresh(study_id, number, checked_write); !refreshed) {
    return trial_write_result(std::move(refreshed));
  }
  if (auto located = still_located(trial_id, *where); !located) return located;
  auto held = held_trial(*where);
  if (!held) return pass(held.error());
  // The unit read the trial back; a negative zero is held as read.
  if (std::ranges::none_of(state_values.values(), negative_zero)) {
    (*held)->state_values = std::move(state_values);
  }
  complete_.note(study_id, number, (*held)->state());
  study_caches_[study_id].update(trials_.at(study_id), std::span(&number, 1));
  return {};
}

Result<void> CachedStorage::set_trial_intermediate_values(std::uint32_t trial_id,
                                                          IntermediateValueMap values) {
  if (values.empty()) return {};
  auto where = resolve_trial_location(trial_id);
  if (!where) return pass(where.error());
  if (!held_as_finished(*where)) {
    const std::uint64_t forgotten = times_forgotten(where->first);
    if (auto refreshed = refresh_trials(where->first); !refreshed) {
      return trial_write_result(std::move(refreshed));
    }
    if (auto same = still_the_trial(trial_id, *where, forgotten); !same) return same;
  }
  if (held_as_finished(*where)) return fail(ErrorKind::TrialAlreadyFinished);
  if (apply_discard_ && held_empty(*where)) return fail(ErrorKind::TrialDiscarded);
  if (auto written = backend_->set_trial_intermediate_values(trial_id, values); !written) {
    return written;
  }
  if (std::ranges::any_of(values, [](const auto& step) { return negative_zero(step.second); })) {
    auto refreshed = refresh(where->first, std::span(&where->second, 1));
    if (!refreshed) verified_marks_.erase(where->first);  // the values stand unread
    return trial_write_result(std::move(refreshed));
  }
  auto held = held_trial(*where);
  if (!held) return pass(held.error());
  for (const auto& [step, value] : values) (*held)->intermediate_values.insert_or_assign(step, value);
  return {};
}

Result<void> CachedStorage::set_trial_attrs(std::uint32_t trial_id, AttrMap attrs,
                                            bool refuse_overwrite) {
  auto where = resolve_trial_location(trial_id);
  if (!where) return pass(where.error());
  if (held_as_finished(*where)) return fail(ErrorKind::TrialAlreadyFinished);
  const std::uint32_t study_id = where->first;
  const std::uint64_t forgotten = times_forgotten(study_id);
  if (auto refreshed = refresh_trials(study_id); !refreshed) {
    return trial_write_result(std::move(refreshed));
  }
  if (auto same = still_the_trial(trial_id, *where, forgotten); !same) return same;
  {
    auto held = held_trial(*where);
    if (!held) return pass(held.error());
    if (kavelin_core::is_finished((*held)->state())) return fail(ErrorKind::TrialAlreadyFinished);
  }
  if (auto written = backend_->set_trial_attrs(trial_id, attrs, refuse_overwrite); !written) {
    return written;
  }
  if (auto refreshed = refresh_trials(study_id); !refreshed) {
    verified_marks_.erase(study_id);  // the attributes stand unread
    return trial_write_result(std::move(refreshed));
  }
  if (auto located = still_located(trial_id, *where); !located) return located;
  auto held = held_trial(*where);
  if (!held) return pass(held.error());
  for (auto& [key, value] : attrs) (*held)->attrs.insert_or_assign(key, std::move(value));
  return {};
}

Result<void> CachedStorage::discard_trials(std::span<const std::uint32_t> trial_ids) {
  std::vector<Location> located;  // each once, in the order first met
  std::set<Location> seen;
  for (std::uint32_t trial_id : trial_ids) {
    auto where = resolve_trial_location(trial_id);
    if (!where) return pass(where.error());
    if (seen.insert(*where).second) located.push_back(*where);
  }
  if (auto discarded = backend_->discard_trials(trial_ids); !discarded) return discarded;
  if (!apply_discard_) return {};  // the backend keeps returning them, and so does the cache

  // Per study, in the order first met, the numbers emptied.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> emptied;
  for (const auto& [study_id, number] : located) {
    if (auto list = trials_.find(study_id); list != trials_.end() && number < list->second.size()) {
      list->second[number].reset();
      complete_.note(study_id, number, std::nullopt);
    }
    if (auto unfinished = unfinished_numbers_.find(study_id); unfinished != unfinished_numbers_.end()) {
      unfinished->second.erase(number);
    }
    auto entry = std::find_if(emptied.begin(), emptied.end(),
                              [&](const auto& e) { return e.first == study_id; });
    if (entry == emptied.end()) entry = emptied.insert(emptied.end(), {study_id, {}});
    entry->second.push_back(number);
  }
  for (const auto& [study_id, numbers] : emptied) {
    auto list = trials_.find(study_id);
    if (list == trials_.end()) continue;
    study_caches_[study_id].update(list->second, numbers);
    update_trial_bookkeeping(study_id, numbers, list->second.size());
  }
  return {};
}

}  // namespace kavelin_storage
