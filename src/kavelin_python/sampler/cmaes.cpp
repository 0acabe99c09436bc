/*
 * Wraps the native CMA-ES sampler as the Python class CmaEsSampler and supplies the factory that
 * builds the optimizer it drives. The constructor reads seed and popsize and builds the native
 * sampler with build_python_cma_optimizer as its factory, so numpy and cmaes are imported only
 * when the native sampler calls that factory. The factory takes the interpreter lock, builds a
 * cmaes.CMA object from the config and wraps it in PythonCmaOptimizer. Its ask and tell turn
 * native vectors into Python lists and back, each under the lock. Every Python failure becomes a
 * kavelin_core::Error through python_error, and the class itself is built once, on first request,
 * through a TypeCell.
 */
#include "kavelin_python/sampler/cmaes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavelin_core/random.hpp"
#include "kavelin_python/sampler/binding.hpp"

namespace kavelin {

using kavelin_core::ErrorKind;
using kavelin_core::Result;
using kavelin_sampler::BuiltCmaEsOptimizer;
using kavelin_sampler::CmaEsOptimizer;
using kavelin_sampler::CmaEsOptimizerConfig;
using kavelin_sampler::CmaEsSolution;

namespace {

// The pending Python exception as an error of that kind, its text "{type}: {str}". A Ctrl-C or
// SystemExit met in the optimizer is parked, so the caller gets that very exception back.
kavelin_core::Error python_error(ErrorKind kind,
                                 kavelin_core::Location where = kavelin_core::Location::here()) {
  // Must run while the failing call's exception is still pending, so every caller invokes it
  // straight after a step returned py::kRaised.
  py::FetchedError error = py::FetchedError::fetch();
  py::park_if_must_propagate(error);
  return kavelin_core::Error(kind, error.display(), where);
}

// A failed import of numpy or cmaes: the import error's text, then what to install. The command
// names the two packages themselves, so it works however kavelin itself was installed (from a
// checkout, say, where an extra of kavelin would be looked up in the package index).
kavelin_core::Error missing_dependency_error(
    kavelin_core::Location where = kavelin_core::Location::here()) {
  kavelin_core::Error error = python_error(ErrorKind::MissingDependency, where);
  // The install hint follows the import error's own text, as in "ModuleNotFoundError: No module
  // named 'cmaes'. CmaEsSampler needs ...".
  error.message +=
      ". CmaEsSampler needs the packages numpy and cmaes: install them with "
      "`pip install numpy cmaes`";
  return error;
}

// The list keeps the order and length of `values`; an empty vector gives an empty list.
// PyList_SET_ITEM steals a reference, hence the release(). If a float fails partway, the
// half-filled list is dropped with its Ref, and list deallocation tolerates the slots that are
// still NULL.
py::PyResult<py::Ref> float_list(const std::vector<double>& values) {
  auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py::kRaised;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto number = py::new_float(values[i]);
    if (!number) return py::kRaised;
    PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), number->release());
  }
  return list;
}

// Looks up the attribute afresh and calls it with no arguments; ask uses it for both `ask` and
// `tolist`.
py::PyResult<py::Ref> call_method0(PyObject* object, const char* name) {
  auto method = py::checked(PyObject_GetAttrString(object, name));
  if (!method) return py::kRaised;
  return py::checked(PyObject_CallNoArgs(method->get()));
}

// A cmaes.CMA object. Its reference is dropped under the interpreter lock.
class PythonCmaOptimizer final : public CmaEsOptimizer {
 public:
  // Takes over the reference to the cmaes.CMA object made by build_python_cma_optimizer.
  explicit PythonCmaOptimizer(py::Ref optimizer) : optimizer_(std::move(optimizer)) {}
  ~PythonCmaOptimizer() override {
    // Once the interpreter has finalized, neither the lock nor a decref is allowed, so the
    // reference is leaked deliberately.
    if (!Py_IsInitialized()) {
      (void)optimizer_.release();
      return;
    }
    // Dropping the last reference may run Python code, and the optimizer may be destroyed on any
    // thread, so the lock is taken first.
    py::GilEnsure gil;
    optimizer_.reset();
  }
  PythonCmaOptimizer(const PythonCmaOptimizer&) = delete;
  PythonCmaOptimizer& operator=(const PythonCmaOptimizer&) = delete;

  // ask returns a numpy array; `tolist` turns it into Python floats, which extract reads as a
  // std::vector<double> of the mean's dimension.
  Result<std::vector<double>> ask() override {
    py::GilEnsure gil;
    // The immediately invoked lambda gathers every step that can raise, so there is a single error
    // conversion. Its temporaries are freed when it returns, while `gil` is still held.
    auto point = [&]() -> py::PyResult<std::vector<double>> {
      auto asked = call_method0(optimizer_.get(), "ask");
      if (!asked) return py::kRaised;
      auto list = call_method0(asked->get(), "tolist");
      if (!list) return py::kRaised;
      return py::extract<std::vector<double>>(list->get());
    }();
    // Still under the lock, so python_error fetches the exception the lambda left pending.
    if (!point) return std::unexpected(python_error(ErrorKind::SamplerError));
    return std::move(*point);
  }

  // The argument is a list of (point, value) tuples. For example, one solution with point {0.1,
  // 0.2} and value 3.5 becomes [([0.1, 0.2], 3.5)]. The points are passed as plain lists.
  Result<void> tell(std::span<const CmaEsSolution> solutions) override {
    py::GilEnsure gil;
    auto told = [&]() -> py::PyResult<void> {
      auto list = py::checked(PyList_New(static_cast<Py_ssize_t>(solutions.size())));
      if (!list) return py::kRaised;
      for (std::size_t i = 0; i < solutions.size(); ++i) {
        auto point = float_list(solutions[i].point);
        if (!point) return py::kRaised;
        auto value = py::new_float(solutions[i].value);
        if (!value) return py::kRaised;
        // PyTuple_Pack adds its own references, so point and value keep theirs until the end of
        // the iteration. Only the tuple is released, since PyList_SET_ITEM steals its reference.
        auto pair = py::checked(PyTuple_Pack(2, point->get(), value->get()));
        if (!pair) return py::kRaised;
        PyList_SET_ITEM(list->get(), static_cast<Py_ssize_t>(i), pair->release());
      }
      auto method = py::checked(PyObject_GetAttrString(optimizer_.get(), "tell"));
      if (!method) return py::kRaised;
      auto result = py::checked(PyObject_CallOneArg(method->get(), list->get()));
      if (!result) return py::kRaised;
      // Whatever `tell` returns is discarded.
      return {};
    }();
    if (!told) return std::unexpected(python_error(ErrorKind::SamplerError));
    return {};
  }

 private:
  // An owned reference, used only with the interpreter lock held.
  py::Ref optimizer_;
};

// Passes through a failed value creation, so each caller makes the value and inserts it under one
// check. The dict takes its own reference, and the returned Ref is dropped by the caller.
py::PyResult<py::Ref> set_key(PyObject* dict, const char* key, py::PyResult<py::Ref> value) {
  if (!value) return py::kRaised;
  if (PyDict_SetItemString(dict, key, value->get()) < 0) return py::kRaised;
  return std::move(*value);
}

// --- the Python class ----------------------------------------------------------------------------

constexpr py::Param kNewParams[] = {
    {"seed", "None", py::ParamKind::KeywordOnly},
    {"popsize", "None", py::ParamKind::KeywordOnly},
};
constexpr py::Signature kNew{"CmaEsSampler", py::Receiver::None, kNewParams};

constexpr const char* kDescription =
    "Sampler using CMA-ES (Covariance Matrix Adaptation Evolution Strategy) algorithm.\n"
    "\n"
    "This sampler is backed by Python's `cmaes` package. The optimizer state is held only in\n"
    "memory. Therefore, sampler instances in separate processes optimize independently.\n"
    "\n"
    "Categorical parameters are not supported by CMA-ES. They are excluded from the joint\n"
    "search space and sampled independently.\n"
    "\n"
    "Args:\n"
    "    seed: Random seed for CMA-ES. If `None`, the backend chooses a random seed.\n"
    "    popsize: CMA-ES population size. If `None`, the backend default is used.";

// Handed to add_sampler_methods to choose how each sampler method of the class is wired to the
// native sampler.
constexpr SamplerMethodPolicy kPolicy{
    .before_trial_native = false,
    .after_trial_native = true,  // converts and checks its arguments; the native call does nothing
    .joint = SamplerMethodPolicy::Joint::NativeByKind,
};

PyObject* cmaes_sampler_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  py::Args<2> a;
  if (!py::bind(kNew, args, kwargs, a)) return nullptr;
  // A failed conversion has already set the Python exception, so returning nullptr is all that is
  // left to do.
  auto seed = py::arg_or<std::optional<std::uint64_t>>(a[0], "seed", std::nullopt);
  if (!seed) return nullptr;
  auto popsize = py::arg_or<std::optional<std::uint64_t>>(a[1], "popsize", std::nullopt);
  if (!popsize) return nullptr;
  // The inner random sampler is built as RandomSampler builds its own.
  auto rng = *seed ? kavelin_core::ChaCha12Rng::from_seed(**seed)
                   : kavelin_core::ChaCha12Rng::zero_key();
  // The optional seed goes both to the inner random generator and, unchanged, to the native
  // sampler; popsize passes through as an optional too.
  SamplerHandle sampler = std::make_shared<kavelin_sampler::CmaEsSampler>(
      rng, *seed, *popsize, &build_python_cma_optimizer);
  // The handle is stored inside the new Python object, and release() hands the new reference to
  // Python as tp_new's result.
  return py::release(py::make_boxed(type, PySamplerObject{std::move(sampler)}));
}

py::PyResult<py::Ref> make_type() {
  // The signature text comes first, then the description.
  static const std::string doc = kNew.doc() + kDescription;
  py::TypeBuilder builder("kavelin.CmaEsSampler", sizeof(py::Boxed<PySamplerObject>));
  // With Py_TPFLAGS_BASETYPE, Python code may subclass CmaEsSampler.
  builder.raw_slot(Py_tp_doc, const_cast<char*>(doc.c_str()))
      .flags(Py_TPFLAGS_BASETYPE)
      .slot<&SamplerInit<&cmaes_sampler_new>::blank>(Py_tp_new)
      .slot<&SamplerInit<&cmaes_sampler_new>::init>(Py_tp_init)
      .slot<&py::dealloc_boxed<PySamplerObject>>(Py_tp_dealloc);
  add_sampler_methods<kPolicy>(builder);
  auto type = builder.build();
  if (!type) return py::kRaised;
  // Reached only after a successful build.
  register_sampler_type(reinterpret_cast<PyTypeObject*>(type->get()));
  return type;
}

}  // namespace

Result<BuiltCmaEsOptimizer> build_python_cma_optimizer(const CmaEsOptimizerConfig& config) {
  py::GilEnsure gil;
  // Import failures are reported as MissingDependency, unlike the SamplerError that any later step
  // gives.
  auto numpy = py::checked(PyImport_ImportModule("numpy"));
  if (!numpy) return std::unexpected(missing_dependency_error());
  auto cmaes = py::checked(PyImport_ImportModule("cmaes"));
  if (!cmaes) return std::unexpected(missing_dependency_error());

  auto built = [&]() -> py::PyResult<BuiltCmaEsOptimizer> {
    auto array = py::checked(PyObject_GetAttrString(numpy->get(), "array"));
    if (!array) return py::kRaised;
    auto mean_list = float_list(config.mean);
    if (!mean_list) return py::kRaised;
    auto mean = py::checked(PyObject_CallOneArg(array->get(), mean_list->get()));
    if (!mean) return py::kRaised;
    // Each bound becomes a two-float list, so numpy.array gives an n×2 array. For example,
    // {(0,1),(-5,5)} becomes [[0.0, 1.0], [-5.0, 5.0]].
    auto bounds_list = py::checked(PyList_New(static_cast<Py_ssize_t>(config.bounds.size())));
    if (!bounds_list) return py::kRaised;
    for (std::size_t i = 0; i < config.bounds.size(); ++i) {
      auto pair = float_list({config.bounds[i].first, config.bounds[i].second});
      if (!pair) return py::kRaised;
      PyList_SET_ITEM(bounds_list->get(), static_cast<Py_ssize_t>(i), pair->release());
    }
    auto bounds = py::checked(PyObject_CallOneArg(array->get(), bounds_list->get()));
    if (!bounds) return py::kRaised;

    auto kwargs = py::checked(PyDict_New());
    if (!kwargs) return py::kRaised;
    PyObject* k = kwargs->get();
    // mean and bounds were already checked, so they are inserted directly; the dict keeps its own
    // references.
    if (PyDict_SetItemString(k, "mean", mean->get()) < 0) return py::kRaised;
    if (!set_key(k, "sigma", py::new_float(config.sigma))) return py::kRaised;
    if (PyDict_SetItemString(k, "bounds", bounds->get()) < 0) return py::kRaised;
    if (!set_key(k, "n_max_resampling", py::new_uint(config.n_max_resampling))) {
      return py::kRaised;
    }
    // seed and population_size are added only when set; otherwise cmaes.CMA applies its own
    // defaults.
    if (config.seed && !set_key(k, "seed", py::new_uint(*config.seed))) return py::kRaised;
    if (config.population_size &&
        !set_key(k, "population_size", py::new_uint(*config.population_size))) {
      return py::kRaised;
    }

    auto cma = py::checked(PyObject_GetAttrString(cmaes->get(), "CMA"));
    if (!cma) return py::kRaised;
    // PyObject_Call needs an argument tuple even when every argument is passed by keyword.
    auto no_args = py::checked(PyTuple_New(0));
    if (!no_args) return py::kRaised;
    auto optimizer = py::checked(PyObject_Call(cma->get(), no_args->get(), k));
    if (!optimizer) return py::kRaised;
    // The size is read back because cmaes picks it when population_size was not passed; the native
    // sampler receives the size actually in use.
    auto size_attr = py::checked(PyObject_GetAttrString(optimizer->get(), "population_size"));
    if (!size_attr) return py::kRaised;
    auto population_size = py::extract<std::uint64_t>(size_attr->get());
    if (!population_size) return py::kRaised;
    return BuiltCmaEsOptimizer{std::make_unique<PythonCmaOptimizer>(std::move(*optimizer)),
                               *population_size};
  }();
  // Import failures have already returned; any other failing step lands here as SamplerError.
  if (!built) return std::unexpected(python_error(ErrorKind::SamplerError));
  return std::move(*built);
}

py::PyResult<PyTypeObject*> cmaes_sampler_type() {
  // The type is made on first use and cached in this function-local static.
  static py::TypeCell cell(&make_type);
  return cell.get();
}

}  // namespace kavelin
