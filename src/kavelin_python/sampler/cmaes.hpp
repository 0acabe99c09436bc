// The Python class CmaEsSampler over the native CMA-ES sampler, and the optimizer it drives: a
// `cmaes.CMA` object of the Python package `cmaes`, imported (with numpy) only when the optimizer
// is built.
#pragma once

#include <Python.h>

#include "kavelin_python/py/py.hpp"
#include "kavelin_sampler/cmaes/sampler.hpp"

namespace kavelin {

// The class (made on first need).
py::PyResult<PyTypeObject*> cmaes_sampler_type();

// Builds a `cmaes.CMA` optimizer: imports numpy, then cmaes (MissingDependency with the import
// error's text followed by what to install when either is missing), calls cmaes.CMA with mean, sigma, bounds, n_max_resampling
// and, when set, seed and population_size, and reads back its population_size (SamplerError with
// the Python error's text for any failure). Takes the interpreter lock itself.
kavelin_core::Result<kavelin_sampler::BuiltCmaEsOptimizer> build_python_cma_optimizer(
    const kavelin_sampler::CmaEsOptimizerConfig& config);

}  // namespace kavelin
