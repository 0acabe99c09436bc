#include "kavelin_core/core_trial.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "kavelin_core/string_interner.hpp"
#include "kavelin_core/text.hpp"

namespace kavelin_core {

namespace {

std::string storage_guard_message() {
  return "Failed to acquire storage guard: " + std::string(kPoisonedLockText);
}

// Truncation toward zero, saturating at the limits; NaN gives 0.
std::int64_t saturating_to_i64(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Checks the choices against the labels the study already holds for the parameter, under a held
// storage lock, and stores them when it holds none. Labels are only ever added, never rewritten:
// earlier trials' indices keep meaning the choices they were drawn from.
Error different_choices(std::string_view name) {
  std::string message = "The choices of the categorical parameter '";
  message += name;
  message += "' differ from those the study already holds for it.";
  return Error(ErrorKind::IncompatibleDistribution, std::move(message));
}

// Before the first labels of a name are written: the study must not hold the name as another
// kind of parameter, or the refused suggestion would leave labels behind.
Result<void> check_not_held_otherwise(Storage& storage, std::uint32_t study_id,
                                      std::string_view name, const Distribution& requested) {
  auto slots = storage.get_trials(study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Distribution* held = find_recorded_distribution(**slots, name);
  if (held != nullptr && !held->check_compatibility(requested)) {
    return std::unexpected(incompatible_distribution_error(name, *held, requested));
  }
  return {};
}

Result<void> check_or_store_labels(Storage& storage, std::uint32_t study_id, std::string_view name,
                                   std::span<const CategoryLabel> choices) {
  const std::uint64_t n = choices.size();
  // Two rounds: a storage shared with other processes may gain the labels between the full read
  // and the one-label read; the second round then sees them whole.
  for (int round = 0; round < 2; ++round) {
    auto exact = storage.get_category_labels(study_id, name, n);
    if (!exact) return std::unexpected(std::move(exact.error()));
    if (exact->has_value()) {
      const std::vector<CategoryLabel>& stored = **exact;
      // Some storages answer with the labels they hold even when asked for more.
      if (stored.size() != n) return std::unexpected(different_choices(name));
      for (std::size_t i = 0; i < stored.size(); ++i) {
        if (!same_choice(stored[i], choices[i])) return std::unexpected(different_choices(name));
      }
      // A longer stored list is another set of choices.
      auto longer = storage.get_category_labels(study_id, name, n + 1);
      if (!longer) return std::unexpected(std::move(longer.error()));
      if (longer->has_value() && (*longer)->size() > n) {
        return std::unexpected(different_choices(name));
      }
      return {};  // already stored as given
    }
    // Not all n readable: either nothing is stored or another (shorter or damaged) list is.
    auto first = storage.get_category_labels(study_id, name, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!first->has_value() || (*first)->empty()) {
      if (auto ok = check_not_held_otherwise(storage, study_id, name, Distribution::categorical(n));
          !ok) {
        return ok;
      }
      return storage.set_study_attrs(study_id, category_labels_to_attrs(name, choices),
                                     /*refuse_overwrite=*/false);
    }
  }
  return std::unexpected(different_choices(name));
}

// A categorical value names a choice only as a whole number below the cardinality.
bool is_choice_index(const Distribution& dist, double value) {
  return dist.contains(value) && value == std::trunc(value);
}

}  // namespace

bool same_choice(const CategoryLabel& a, const CategoryLabel& b) {
  const double* x = a.as_float();
  const double* y = b.as_float();
  if (x != nullptr && y != nullptr) return *x == *y || (std::isnan(*x) && std::isnan(*y));
  return a == b;
}

Trial::Trial(std::uint32_t trial_id, std::uint32_t study_id, std::uint32_t number,
             std::optional<std::string> datetime_start,
             std::optional<std::string> datetime_complete, std::vector<Direction> directions,
             StorageHandle storage, SamplerHandle sampler, RelativeParamMap relative_params,
             FixedParamMap fixed_params)
    : trial_id_(trial_id),
      study_id_(study_id),
      number_(number),
      datetime_start_(std::move(datetime_start)),
      datetime_complete_(std::move(datetime_complete)),
      directions_(std::move(directions)),
      storage_(std::move(storage)),
      sampler_(std::move(sampler)),
      relative_params_(std::move(relative_params)),
      fixed_params_(std::move(fixed_params)) {
  if (!storage_) throw ProgramError("Trial: null storage handle");
  if (!sampler_) throw ProgramError("Trial: null sampler handle");
}

SamplerContext Trial::context() const {
  return SamplerContext{study_id_, number_, trial_id_, directions_};
}

Result<void> Trial::record(std::string_view name, const Distribution& dist, double value) const {
  auto guard = storage_->write();
  if (!guard) return fail(ErrorKind::StorageError, storage_guard_message());
  auto recorded = (*guard)->set_trial_param(trial_id_, name, dist, value);
  if (recorded || recorded.error().kind != ErrorKind::IncompatibleDistribution) return recorded;
  // Storages report the clash by its kind alone; name the parameter and both distributions.
  if (auto slots = (*guard)->get_trials(study_id_)) {
    if (const Distribution* held = find_recorded_distribution(**slots, name)) {
      return std::unexpected(incompatible_distribution_error(name, *held, dist));
    }
  }
  return recorded;
}

Result<std::optional<double>> Trial::fixed_value(std::string_view name, const Distribution& dist,
                                                 const CategoryLabel& label) const {
  if (const CategoricalDistribution* c = dist.as_categorical()) {
    Result<std::optional<std::vector<CategoryLabel>>> labels = [&]() {
      auto guard = storage_->write();
      if (!guard) {
        return Result<std::optional<std::vector<CategoryLabel>>>(
            fail(ErrorKind::StorageError, storage_guard_message()));
      }
      return (*guard)->get_category_labels(study_id_, name, c->cardinality);
    }();
    if (!labels) return std::unexpected(std::move(labels.error()));
    if (!labels->has_value()) return std::optional<double>();
    const std::vector<CategoryLabel>& stored = **labels;
    for (std::size_t i = 0; i < stored.size() && i < c->cardinality; ++i) {
      if (stored[i] == label) return std::optional<double>(static_cast<double>(i));
    }
    return std::optional<double>();
  }
  if (const FloatDistribution* f = dist.as_float()) {
    double v;
    if (const double* x = label.as_float()) {
      v = *x;
    } else if (const std::int64_t* i = label.as_int()) {
      v = static_cast<double>(*i);
    } else {
      return std::optional<double>();
    }
    if (f->low <= v && v <= f->high) return std::optional<double>(v);  // NaN never passes
    return std::optional<double>();
  }
  const IntDistribution& d = std::get<IntDistribution>(dist.value);
  std::int64_t iv;
  if (const double* x = label.as_float()) {
    iv = saturating_to_i64(*x);
  } else if (const std::int64_t* i = label.as_int()) {
    iv = *i;
  } else {
    return std::optional<double>();
  }
  const double v = static_cast<double>(iv);
  if (static_cast<double>(d.low) <= v && v <= static_cast<double>(d.high)) {
    return std::optional<double>(v);
  }
  return std::optional<double>();
}

Result<double> Trial::suggest_impl(std::string_view name, const Distribution& requested,
                                   bool require_contained) const {
  const Distribution dist = snap_high_to_grid(requested);

  if (auto it = fixed_params_.find(name); it != fixed_params_.end()) {
    auto fixed = fixed_value(name, dist, it->second);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    if (fixed->has_value()) {
      const double value = **fixed;
      if (auto r = record(name, dist, value); !r) return std::unexpected(std::move(r.error()));
      return value;
    }
    // A label that gives no value under this distribution is ignored.
  }

  double value;
  if (auto it = relative_params_.find(name);
      it != relative_params_.end() && it->second.distribution == dist) {
    value = it->second.value;
  } else {
    auto sampled = sampler_->sample_independent(context(), storage_, name, dist);
    if (!sampled) return std::unexpected(std::move(sampled.error()));
    value = *sampled;
  }
  if (require_contained && !is_choice_index(dist, value)) {
    std::string message = "The categorical parameter '";
    message += name;
    message += "' got the index ";
    message += format_f64_plain(value);
    message += ", which is not one of its ";
    message += std::to_string(dist.as_categorical()->cardinality);
    message += " choices (a whole number from 0).";
    return fail(ErrorKind::Unexpected, std::move(message));
  }
  if (auto r = record(name, dist, value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

Result<double> Trial::suggest(std::string_view name, const Distribution& distribution) const {
  return suggest_impl(name, distribution, /*require_contained=*/false);
}

Result<const CategoryLabel*> Trial::suggest_categorical_enum(
    std::string_view name, std::span<const CategoryLabel> choices) const {
  {
    auto guard = storage_->write();
    if (!guard) return fail(ErrorKind::Unexpected, storage_guard_message());
    // Checked and stored in one hold, so two callers with different choices cannot both store.
    auto labels = check_or_store_labels(**guard, study_id_, name, choices);
    if (!labels) return std::unexpected(std::move(labels.error()));
  }
  const Distribution dist = Distribution::categorical(choices.size());
  // The value is tested before it is recorded: an index outside the choices is never stored.
  auto value = suggest_impl(name, dist, /*require_contained=*/true);
  if (!value) return std::unexpected(std::move(value.error()));
  // is_choice_index() guarantees a whole number below the number of choices.
  const auto index = static_cast<std::size_t>(*value);
  if (index >= choices.size()) throw ProgramError("choice index outside the choices");
  return &choices[index];
}

Result<void> Trial::set_user_attr(std::string_view key, std::string value) {
  AttrMap attrs;
  attrs.emplace(AttrKey::user(key), value);
  {
    auto guard = storage_->write();
    if (!guard) return fail(ErrorKind::StorageError, storage_guard_message());
    auto r = (*guard)->set_trial_attrs(trial_id_, std::move(attrs), /*refuse_overwrite=*/false);
    if (!r) return r;
  }
  user_attrs_.insert_or_assign(std::string(key), std::move(value));
  return {};
}

Result<void> Trial::set_user_attrs(UserAttrMap attrs) {
  AttrMap stored;
  for (const auto& [key, value] : attrs) stored.insert_or_assign(AttrKey::user(key), value);
  {
    auto guard = storage_->write();
    if (!guard) return fail(ErrorKind::StorageError, storage_guard_message());
    auto r = (*guard)->set_trial_attrs(trial_id_, std::move(stored), /*refuse_overwrite=*/false);
    if (!r) return r;
  }
  for (auto& [key, value] : attrs) user_attrs_.insert_or_assign(key, std::move(value));
  return {};
}

Result<void> Trial::set_constraints(ConstraintMap constraints) const {
  // Built before any lock; a NaN refuses the whole call with nothing written.
  AttrMap attrs;
  std::vector<std::pair<AttrKey, std::string_view>> keys;  // key and constraint name
  keys.reserve(constraints.size());
  for (const auto& [name, value] : constraints) {
    if (std::isnan(value)) {
      return fail(ErrorKind::Unexpected,
                  "The constraint value of '" + name + "' should not be NaN.");
    }
    std::string attr_name(kConstraintsPrefix);
    attr_name += name;
    const AttrKey key = AttrKey::system(attr_name);
    attrs.insert_or_assign(key, format_f64_plain(value));
    keys.emplace_back(key, name);
  }

  auto guard = storage_->write();
  if (!guard) return fail(ErrorKind::StorageError, storage_guard_message());
  auto trial = (*guard)->get_trial(trial_id_);
  if (!trial) return std::unexpected(std::move(trial.error()));
  for (const auto& [key, name] : keys) {
    if ((*trial)->attrs.contains(key)) {
      // A constraint is set once; a repeated one is refused with a warning, not an error.
      std::string line = "Warning: The constraint '";
      line += name;
      line += "' is already set. No constraint was updated.\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return {};
    }
  }
  return (*guard)->set_trial_attrs(trial_id_, std::move(attrs), /*refuse_overwrite=*/false);
}

}  // namespace kavelin_core
