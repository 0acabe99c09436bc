// The live trial handle: what an objective uses to obtain parameter values and to record user
// attributes and constraints of one running trial.
//
// A value comes from the first of three sources that gives one: the fixed value of an enqueued
// trial, the value the sampler drew jointly when the trial was asked for (used only under an equal
// distribution), or the sampler's sample_independent. Every value suggest returns has already been
// recorded in the storage with its distribution.
//
// Locking: the storage lock is taken for one step at a time and never while the sampler is called.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/distribution.hpp"
#include "kavelin_core/error.hpp"
#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/study.hpp"
#include "kavelin_core/trial.hpp"

namespace kavelin_core {

// A value drawn by joint sampling, with the joint search space's distribution it was drawn under.
struct RelativeParam {
  Distribution distribution;
  double value = 0.0;
  bool operator==(const RelativeParam&) const = default;
};

// Parameter name -> relative value.
using RelativeParamMap = std::map<std::string, RelativeParam, std::less<>>;
// Parameter name -> the label an enqueued trial fixed it to.
using FixedParamMap = std::map<std::string, CategoryLabel, std::less<>>;
// User attribute name -> value, as set through one Trial.
using UserAttrMap = std::map<std::string, std::string, std::less<>>;

class Trial {
 public:
  // Cannot fail. user_attrs starts empty. Null handles are a program error.
  Trial(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number,
        std::optional<std::string> datetime_start, std::optional<std::string> datetime_complete,
        std::vector<Direction> directions, StorageHandle storage, SamplerHandle sampler,
        RelativeParamMap relative_params, FixedParamMap fixed_params);

  std::uint32_t trial_id() const { return trial_id_; }
  std::uint32_t study_id() const { return study_id_; }
  std::uint32_t number() const { return number_; }
  const std::optional<std::string>& datetime_start() const { return datetime_start_; }
  const std::optional<std::string>& datetime_complete() const { return datetime_complete_; }
  const std::vector<Direction>& directions() const { return directions_; }
  const StorageHandle& storage() const { return storage_; }
  const SamplerHandle& sampler() const { return sampler_; }
  const RelativeParamMap& relative_params() const { return relative_params_; }
  const FixedParamMap& fixed_params() const { return fixed_params_; }

  // The parameter's internal value, recorded in the storage under snap_high_to_grid(distribution).
  // Errors: StorageError "Failed to acquire storage guard: {}" for a poisoned storage lock; the
  // storage's and the sampler's errors unchanged (IncompatibleDistribution, TrialAlreadyFinished...).
  Result<double> suggest(std::string_view name, const Distribution& distribution) const;

  // Suggests a categorical parameter over the given choices; on success the pointer (never null)
  // designates the chosen element of `choices` itself.
  //
  // The study keeps one list of labels per parameter name, which the values its trials hold index
  // (see write_with_choices). The choices are checked before the value is drawn (the sampler sees
  // them in its context's `choices`) and again when the labels and the value are stored, in one hold
  // of the storage lock; any refusal stores nothing. A value outside the choices (from the sampler or
  // a joint draw) fails with Unexpected before anything is stored. Errors: Unexpected "Failed to
  // acquire storage guard: {}" for a poisoned lock at the first check; otherwise those of suggest
  // and of write_with_choices.
  Result<const CategoryLabel*> suggest_categorical_enum(std::string_view name,
                                                        std::span<const CategoryLabel> choices) const;

  // Stores the user attribute (replacing an older value) and then records it locally. A poisoned
  // lock: StorageError "Failed to acquire storage guard: {}". On failure the local copy is unchanged.
  Result<void> set_user_attr(std::string_view key, std::string value);
  // The same for every entry, in one storage call.
  Result<void> set_user_attrs(UserAttrMap attrs);
  // The user attributes set through this object (not those the storage got elsewhere).
  UserAttrMap get_user_attrs() const { return user_attrs_; }

  // Stores each constraint as the system attribute "constraints:" + name with the value's plain
  // decimal text. A NaN value: Unexpected "The constraint value of '{}' should not be NaN." (first
  // in name order), nothing stored. When the trial already holds any of these attributes, one
  // warning line goes to standard error, nothing is stored and the call succeeds. A poisoned lock:
  // StorageError "Failed to acquire storage guard: {}".
  Result<void> set_constraints(ConstraintMap constraints) const;

 private:
  // The value from the first source that gives one: fixed, relative, sampled. With `choices`
  // (categorical suggestions) a fixed label is looked up among them rather than in the storage, and
  // the sampler is handed them in its context.
  Result<double> draw(std::string_view name, const Distribution& dist,
                      std::optional<std::span<const CategoryLabel>> choices) const;
  Result<std::optional<double>> fixed_value(std::string_view name, const Distribution& dist,
                                            const CategoryLabel& label) const;
  Result<void> record(std::string_view name, const Distribution& dist, double value) const;
  SamplerContext context() const;

  std::uint32_t trial_id_;
  std::uint32_t study_id_;
  std::uint32_t number_;
  std::optional<std::string> datetime_start_;
  std::optional<std::string> datetime_complete_;
  std::vector<Direction> directions_;
  StorageHandle storage_;
  SamplerHandle sampler_;
  RelativeParamMap relative_params_;
  FixedParamMap fixed_params_;
  UserAttrMap user_attrs_;
};

// The choices of one categorical parameter (views: the caller keeps both alive).
struct NamedChoices {
  std::string_view name;
  std::span<const CategoryLabel> labels;
};

// Category labels and the values that index them.
//
// A categorical value is an index into the study's labels for its parameter, so labels that a
// trial holds values for never change: choices for such a parameter must equal the stored labels
// (stored_alike, same count; a held categorical distribution of another cardinality is refused with
// different_choices_error, one of another kind with incompatible_distribution_error) or the write
// is refused with IncompatibleDistribution and
// nothing is stored. Labels that no trial holds values for (left by a refused write of an older
// version, or by a process killed between the two writes) index nothing: new choices replace them.
// A study with discarded slots counts as holding every name whose labels are stored, as a discarded
// trial may still be read elsewhere. New labels are written with refuse_overwrite, so of two writers
// storing different lists at once one is refused; every storage also refuses to change labels a
// stored value indexes (held_labels.hpp), the shared ones inside their own unit, which keeps
// processes that checked before another's value was written from replacing them.

// The texts stored under a parameter's first label names, in index order (nothing where a name is
// unset).
using LabelTexts = std::vector<std::optional<std::string>>;

// Checks, without writing, that the study can take the choices (the first check of a suggestion,
// made before the value is drawn). When other labels are stored that no trial holds values for,
// gives their texts, for write_with_choices' `seen`. Errors as write_with_choices'.
Result<std::optional<LabelTexts>> check_choices(Storage& storage, std::uint32_t study_id,
                                                const NamedChoices& choices);

// Runs `write` (the storage write that records values of these parameters) with the labels of the
// choices stored just before it, in the caller's hold of the storage lock, after every check has
// passed: a refused call stores nothing. With `trial_id`, labels are only written while that trial
// is still updatable; for a finished one `write` runs alone and the storage refuses it with its own
// error. Labels written for a `write` that then fails stay (attributes cannot be removed), but no
// trial holds them, so they refuse nothing later. Storages refuse, within their own unit, to change
// labels that a stored value indexes; until the first such value is written, another process may
// still replace them. So a `write` that stores one value should store it with
// Storage::set_categorical_param, which refuses it (nothing stored) unless the labels are still
// these. The labels are also read back after `write`, for writes that cannot be made so (a whole
// trial) and for storages that cannot decide it in one unit: other labels then make the call fail
// with IncompatibleDistribution ("... were replaced by another writer while they were stored."),
// the write standing (its value reads as those labels, and the caller's trial fails). Errors:
// different_choices_error (also for a name held as categorical with another number of choices),
// incompatible_distribution_error for a name held as another kind; the storage's and `write`'s
// unchanged.
//
// `seen`, when not empty, holds what check_choices gave for each parameter at an earlier check:
// labels no trial holds are then replaced only if they are the very texts seen then. Labels that
// appeared or changed in between were stored by another process whose value is on its way, and
// are treated as held. Without `seen` (a write with no earlier check) they are replaced as found.
Result<void> write_with_choices(Storage& storage, std::uint32_t study_id,
                                std::span<const NamedChoices> choices,
                                std::optional<std::uint32_t> trial_id,
                                const std::function<Result<void>()>& write,
                                std::span<const std::optional<LabelTexts>> seen = {});

}  // namespace kavelin_core
