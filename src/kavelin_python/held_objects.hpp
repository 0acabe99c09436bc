// Python objects held deep inside shared native handles (the object behind a storage, sampler or
// trial queue written in Python), shown to the cycle collector.
//
// The adapter that holds such an object records it under the address of the handle's target. A
// Python object that holds a copy of the handle visits the recorded object only while its copies
// are all the copies there are: the adapter's reference is then in effect its own, so the collector
// may count it. While anything else shares the handle (another Python object, a call in progress),
// nobody visits it and a cycle through it waits for a later collection; visiting it from several
// holders would make the collector count one reference several times and free a live object.
#pragma once

#include <Python.h>

namespace kavelin {

// Records that the native object at `key` holds a strong reference to `object`. Needs the
// interpreter lock.
void hold_python_object(const void* key, PyObject* object);
// Forgets the record under `key` (nothing when there is none). Needs the interpreter lock.
void release_held_python_object(const void* key);
// Visits the object recorded under `key`, if any. Needs the interpreter lock.
int visit_held_python_object(const void* key, visitproc visit, void* arg);

// Visits what the handle's target holds when the caller's `copies` of the handle are all of them.
template <class Handle>
int visit_held(const Handle& handle, visitproc visit, void* arg, long copies = 1) {
  if (!handle || handle.use_count() != copies) return 0;
  return visit_held_python_object(handle.get(), visit, arg);
}

// Whether the handle's target holds a recorded object and the caller's copy is the only one, so
// that dropping the copy releases the object.
template <class Handle>
bool sole_holder_of_python_object(const Handle& handle) {
  int found = 0;
  (void)visit_held(
      handle, [](PyObject*, void* seen) { return *static_cast<int*>(seen) = 1; }, &found);
  return found != 0;
}

}  // namespace kavelin

// In a tp_traverse with the usual `visit` and `arg`: visit_held for one handle, returning early as
// Py_VISIT does.
#define KAVELIN_VISIT_HELD(handle)                                         \
  do {                                                                     \
    if (int held_ = ::kavelin::visit_held((handle), visit, arg)) return held_; \
  } while (0)
