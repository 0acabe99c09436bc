// Stand-ins held by an object of a storage, sampler or trial-queue class whose __init__ never ran
// (a subclass's __init__ that does not call super().__init__(...), or Class.__new__(Class) alone):
// every operation fails with RuntimeError (ErrorKind::Unexpected) saying so, instead of reaching a
// missing native object. The study functions refuse such an object with the same error when they
// resolve their arguments (study.hpp), before anything is stored.
#pragma once

#include "kavelin_core/sampler.hpp"
#include "kavelin_core/storage.hpp"
#include "kavelin_core/trial_queue.hpp"

namespace kavelin {

// One stand-in of each kind, shared by every such object of the process.
const kavelin_core::StorageHandle& uninitialised_storage();
const kavelin_core::SamplerHandle& uninitialised_sampler();
const kavelin_core::TrialQueueHandle& uninitialised_trial_queue();

// Whether a handle is the stand-in of its kind.
bool is_uninitialised(const kavelin_core::StorageHandle& handle);
bool is_uninitialised(const kavelin_core::SamplerHandle& handle);
bool is_uninitialised(const kavelin_core::TrialQueueHandle& handle);

// The error every operation of a stand-in fails with.
kavelin_core::Error never_initialised_error();

}  // namespace kavelin
