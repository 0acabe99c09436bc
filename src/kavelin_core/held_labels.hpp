// The one rule every storage applies to study attribute writes that touch category labels.
//
// A categorical value is stored as the index of its choice, so the labels of a parameter that a
// value of the study indexes (a discarded trial's included) never change: the value would read back
// as another choice. Writing the same text again, or a label under a name that is not stored yet,
// changes nothing a value reads and is allowed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kavelin_core/attr.hpp"
#include "kavelin_core/error.hpp"

namespace kavelin_core {

// Whether a value of the study indexes the labels of the parameter.
using LabelsHeldFn = std::function<Result<bool>(std::string_view param_name)>;
// The text the study holds under a system attribute, or nothing when it is unset.
using StoredAttrFn = std::function<Result<std::optional<std::string>>(const AttrKey& key)>;

// Checks a write of `attrs` over a study's attributes before anything is written: every system
// attribute naming a label of a parameter that `held` answers true for must be unset (`stored`) or
// hold the text written. Otherwise AttrOverwriteNotAllowed "The labels of parameter '{}' are held by
// trials of the study and cannot change: key={}" with the parameter and the attribute's name, for
// the first such attribute in name order. `held` is asked once per parameter, in name order, and
// only for parameters with labels in `attrs`; errors of either function are returned unchanged.
// A storage shared by processes runs this in the write's own unit, so that no value can be stored
// between the check and the write.
Result<void> keep_held_labels(const AttrMap& attrs, const LabelsHeldFn& held,
                              const StoredAttrFn& stored);

// Whether `attrs` holds a system attribute naming a category label: only such a write needs the
// check.
bool has_label_attrs(const AttrMap& attrs);

// keep_held_labels over the attributes a study record holds.
Result<void> keep_held_labels(const AttrMap& attrs, const AttrMap& study_attrs,
                              const LabelsHeldFn& held);

}  // namespace kavelin_core
