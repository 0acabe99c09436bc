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
  // The study keeps one list of labels per parameter name. When it holds none yet, the choices
  // become that list; when it holds labels, the choices must be exactly those (same count, equal
  // labels, a NaN float matching a NaN) or the call fails with IncompatibleDistribution and writes
  // nothing, so the values of earlier trials keep their meaning. A value outside the choices (from
  // the sampler or a joint draw) fails with Unexpected (empty message) before anything is recorded.
  // Errors: Unexpected "Failed to acquire storage guard: {}" for a poisoned lock at the label step;
  // otherwise those of suggest.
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
  // suggest with an optional test of the value (before it is recorded) for categorical choices.
  Result<double> suggest_impl(std::string_view name, const Distribution& requested,
                              bool require_contained) const;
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

// Whether two labels name the same choice for the one-list-per-parameter rule: same kind and equal
// payload, where floats compare by value (0.0 equals -0.0) and a NaN matches a NaN.
bool same_choice(const CategoryLabel& a, const CategoryLabel& b);

}  // namespace kavelin_core
