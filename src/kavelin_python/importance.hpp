// Parameter importance from Python: the class PedAnovaImportanceEvaluator (module
// "kavelin.importance") and the module function get_param_importances.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"

namespace kavelin {

// The class (made on first need).
py::PyResult<PyTypeObject*> ped_anova_importance_evaluator_type();

// get_param_importances(study, *, evaluator=None, params=None, target=None, normalize=True)
const PyMethodDef* get_param_importances_function();

}  // namespace kavelin
