#include "kavelin_core/core_trial.hpp"

#include <algorithm>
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

// Choices for a name the study holds as categorical are other choices, whatever their number.
Error clash_error(std::string_view name, const Distribution& held, const Distribution& requested) {
  if (held.as_categorical() != nullptr && requested.as_categorical() != nullptr) {
    return different_choices_error(name);
  }
  return incompatible_distribution_error(name, held, requested);
}

Error replaced_meanwhile(std::string_view name) {
  std::string message = "The choices of the categorical parameter '";
  message += name;
  message += "' were replaced by another writer while they were stored.";
  return Error(ErrorKind::IncompatibleDistribution, std::move(message));
}

bool has_discarded_slot(const TrialSlots& slots) {
  return std::any_of(slots.begin(), slots.end(), [](const auto& slot) { return !slot.has_value(); });
}

// The stored texts under the parameter's first n label names (nothing where a name is unset),
// from one read of the study record.
Result<LabelTexts> stored_label_texts(Storage& storage, std::uint32_t study_id,
                                      const NamedChoices& c) {
  auto study = storage.get_study(study_id);
  if (!study) return std::unexpected(std::move(study.error()));
  const AttrMap& attrs = (*study)->attrs;
  LabelTexts texts;
  texts.reserve(c.labels.size());
  for (std::size_t i = 0; i < c.labels.size(); ++i) {
    const auto key = AttrKey::find_system(category_label_attr_name(c.name, i));
    const auto text = key ? attrs.find(*key) : attrs.end();
    if (text == attrs.end()) {
      texts.emplace_back();
    } else {
      texts.emplace_back(text->second);
    }
  }
  return texts;
}

LabelTexts texts_of(const NamedChoices& c) {
  LabelTexts texts;
  texts.reserve(c.labels.size());
  for (const CategoryLabel& label : c.labels) texts.emplace_back(label.serialize());
  return texts;
}

// What the labels of one parameter need before its values are written.
enum class LabelStep {
  Keep,     // stored as given
  Insert,   // none stored at index 0: store them, refusing to overwrite
  Replace,  // others stored, but no trial holds values that index them
};

Result<LabelStep> plan_labels(Storage& storage, std::uint32_t study_id, const NamedChoices& c) {
  const std::uint64_t n = c.labels.size();
  Result<std::optional<std::vector<CategoryLabel>>> stored =
      storage.get_category_labels(study_id, c.name, n);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const bool equal = stored->has_value() && stored_alike(**stored, c.labels);
  bool longer = false;
  if (equal) {
    auto beyond = storage.get_category_labels(study_id, c.name, n + 1);
    if (!beyond) return std::unexpected(std::move(beyond.error()));
    // Some storages answer with the labels they hold even when asked for more.
    longer = beyond->has_value() && (*beyond)->size() > n;
    if (!longer) return LabelStep::Keep;
  }

  // A longer list, other labels or none: what the study's trials hold decides.
  auto slots = storage.get_trials(study_id);
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Distribution requested = Distribution::categorical(n);
  const Distribution* held = find_recorded_distribution(**slots, c.name);
  if (held != nullptr && !held->check_compatibility(requested)) {
    return std::unexpected(clash_error(c.name, *held, requested));
  }
  const bool fixed = held != nullptr || has_discarded_slot(**slots);
  if (fixed && !equal) {
    // Labels that a value indexes never change once it is stored: read after the trials, they are
    // the final ones even if another process stored them and its value since the first read.
    stored = storage.get_category_labels(study_id, c.name, n);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (stored->has_value() && stored_alike(**stored, c.labels)) return LabelStep::Keep;
  }
  bool some_stored = stored->has_value();
  if (!some_stored) {
    auto first = storage.get_category_labels(study_id, c.name, 1);
    if (!first) return std::unexpected(std::move(first.error()));
    some_stored = first->has_value() && !(*first)->empty();
  }
  if (fixed) {
    // A held name's cardinality is n: labels beyond the n-th were left by a longer list that no
    // trial held. A discarded trial may have held the stored list, and other readers still read it.
    if (equal) return LabelStep::Keep;
    if (some_stored) return std::unexpected(different_choices_error(c.name));
    return LabelStep::Insert;
  }
  if (equal) return LabelStep::Keep;
  return some_stored ? LabelStep::Replace : LabelStep::Insert;
}

// Writes the labels of one parameter as planned. False when another writer stored the same list
// first (nothing written).
Result<bool> store_labels(Storage& storage, std::uint32_t study_id, const NamedChoices& c,
                          LabelStep step) {
  // Labels no trial holds values for index nothing and go; new ones must not overwrite any.
  // Storages refuse, inside their own unit, to change labels that a value indexes, so a writer
  // elsewhere that recorded one since they were read makes the write fail here.
  auto written = storage.set_study_attrs(study_id, category_labels_to_attrs(c.name, c.labels),
                                         /*refuse_overwrite=*/step == LabelStep::Insert);
  if (written) return true;
  if (written.error().kind != ErrorKind::AttrOverwriteNotAllowed) {
    return std::unexpected(std::move(written.error()));
  }
  // Another writer stored labels since they were read, or a value indexing them.
  auto now = storage.get_category_labels(study_id, c.name, c.labels.size());
  if (!now) return std::unexpected(std::move(now.error()));
  if (now->has_value() && stored_alike(**now, c.labels)) return false;
  return std::unexpected(different_choices_error(c.name));
}

// Storages report a clash of distributions by its kind alone; this names the parameter and what
// the study holds.
Result<void> explain_clash(Storage& storage, std::uint32_t study_id, std::string_view name,
                           const Distribution& dist, Result<void> recorded) {
  if (recorded || recorded.error().kind != ErrorKind::IncompatibleDistribution) return recorded;
  if (auto slots = storage.get_trials(study_id)) {
    if (const Distribution* held = find_recorded_distribution(**slots, name)) {
      return std::unexpected(clash_error(name, *held, dist));
    }
  }
  return recorded;
}

Result<void> record_in(Storage& storage, std::uint32_t study_id, std::uint32_t trial_id,
                       std::string_view name, const Distribution& dist, double value) {
  return explain_clash(storage, study_id, name, dist,
                       storage.set_trial_param(trial_id, name, dist, value));
}

// A categorical value names a choice only as a whole number below the cardinality.
bool is_choice_index(const Distribution& dist, double value) {
  return dist.contains(value) && value == std::trunc(value);
}

}  // namespace

Result<std::optional<LabelTexts>> check_choices(Storage& storage, std::uint32_t study_id,
                                                const NamedChoices& choices) {
  auto step = plan_labels(storage, study_id, choices);
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step != LabelStep::Replace) return std::optional<LabelTexts>();
  auto texts = stored_label_texts(storage, study_id, choices);
  if (!texts) return std::unexpected(std::move(texts.error()));
  return std::optional<LabelTexts>(std::move(*texts));
}

Result<void> write_with_choices(Storage& storage, std::uint32_t study_id,
                                std::span<const NamedChoices> choices,
                                std::optional<std::uint32_t> trial_id,
                                const std::function<Result<void>()>& write,
                                std::span<const std::optional<LabelTexts>> seen) {
  if (!seen.empty() && seen.size() != choices.size()) {
    throw ProgramError("write_with_choices: one earlier check per parameter");
  }
  std::vector<LabelStep> steps;
  steps.reserve(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    auto step = plan_labels(storage, study_id, choices[i]);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == LabelStep::Replace && !seen.empty()) {
      // Labels that appeared, or changed, since the earlier check were just stored by another
      // writer whose value is on its way: they are not left over.
      auto now = stored_label_texts(storage, study_id, choices[i]);
      if (!now) return std::unexpected(std::move(now.error()));
      if (*now == texts_of(choices[i])) {
        *step = LabelStep::Keep;  // stored meanwhile as given
      } else if (!seen[i] || *seen[i] != *now) {
        return std::unexpected(different_choices_error(choices[i].name));
      }
    }
    steps.push_back(*step);
  }
  if (trial_id && std::any_of(steps.begin(), steps.end(),
                              [](LabelStep s) { return s != LabelStep::Keep; })) {
    auto trial = storage.get_trial(*trial_id);
    if (!trial) return std::unexpected(std::move(trial.error()));
    if (!is_updatable((*trial)->state())) return write();
  }
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (steps[i] == LabelStep::Keep) continue;
    auto stored = store_labels(storage, study_id, choices[i], steps[i]);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  if (auto done = write(); !done) return done;
  // Labels no value indexed yet may have been replaced by another process between their reading
  // (or writing) here and the value's write; from that write on they never change again.
  for (const NamedChoices& c : choices) {
    auto now = storage.get_category_labels(study_id, c.name, c.labels.size());
    if (!now) return std::unexpected(std::move(now.error()));
    if (!now->has_value() || !stored_alike(**now, c.labels)) {
      return std::unexpected(replaced_meanwhile(c.name));
    }
  }
  return {};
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
  return record_in(**guard, study_id_, trial_id_, name, dist, value);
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

Result<double> Trial::draw(std::string_view name, const Distribution& dist,
                           std::optional<std::span<const CategoryLabel>> choices) const {
  if (auto it = fixed_params_.find(name); it != fixed_params_.end()) {
    std::optional<double> fixed;
    if (choices) {
      // The choices are what the stored labels must equal, so the first equal label is found there.
      for (std::size_t i = 0; i < choices->size(); ++i) {
        if ((*choices)[i] == it->second) {
          fixed = static_cast<double>(i);
          break;
        }
      }
    } else {
      auto found = fixed_value(name, dist, it->second);
      if (!found) return std::unexpected(std::move(found.error()));
      fixed = *found;
    }
    if (fixed) return *fixed;
    // A label that gives no value under this distribution is ignored.
  }
  if (auto it = relative_params_.find(name);
      it != relative_params_.end() && it->second.distribution == dist) {
    return it->second.value;
  }
  SamplerContext ctx = context();
  if (choices) ctx.choices.assign(choices->begin(), choices->end());
  return sampler_->sample_independent(ctx, storage_, name, dist);
}

Result<double> Trial::suggest(std::string_view name, const Distribution& distribution) const {
  const Distribution dist = snap_high_to_grid(distribution);
  auto value = draw(name, dist, std::nullopt);
  if (!value) return value;
  if (auto r = record(name, dist, *value); !r) return std::unexpected(std::move(r.error()));
  return value;
}

Result<const CategoryLabel*> Trial::suggest_categorical_enum(
    std::string_view name, std::span<const CategoryLabel> choices) const {
  const NamedChoices named{name, choices};
  std::optional<LabelTexts> seen;
  {
    auto guard = storage_->write();
    if (!guard) return fail(ErrorKind::Unexpected, storage_guard_message());
    // Choices the study refuses are refused before anything is drawn.
    auto checked = check_choices(**guard, study_id_, named);
    if (!checked) return std::unexpected(std::move(checked.error()));
    seen = std::move(*checked);
  }
  const Distribution dist = Distribution::categorical(choices.size());
  auto value = draw(name, dist, choices);
  if (!value) return std::unexpected(std::move(value.error()));
  // Tested before anything is stored: an index outside the choices never is.
  if (!is_choice_index(dist, *value)) {
    std::string message = "The categorical parameter '";
    message += name;
    message += "' got the index ";
    message += format_f64_plain(*value);
    message += ", which is not one of its ";
    message += std::to_string(choices.size());
    message += " choices (a whole number from 0).";
    return fail(ErrorKind::Unexpected, std::move(message));
  }
  {
    // Checked again with the labels and the value written in this one hold: the study may have
    // changed while the value was drawn.
    auto guard = storage_->write();
    if (!guard) return fail(ErrorKind::StorageError, storage_guard_message());
    Storage& storage = **guard;
    auto stored = write_with_choices(
        storage, study_id_, std::span(&named, 1), trial_id_,
        [&] {
          // Stored only under the very labels the value was drawn from, decided in the storage's
          // own unit: another writer may replace labels no value indexes up to that moment.
          return explain_clash(storage, study_id_, name, dist,
                               storage.set_categorical_param(trial_id_, name, dist, *value, choices));
        },
        std::span(&seen, 1));
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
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
