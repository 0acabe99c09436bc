// Python objects held deep inside shared native handles (the object behind a storage, sampler or
// trial queue written in Python), shown to the cycle collector.
//
// The adapter that holds such an object owns one strong reference to it and records it under the
// address of its handle's target (hold_python_object). Several Python objects may hold copies of
// that handle (a Study, its Trials, storage objects, storage-backed records), and C++ code may hold
// more for a while (a call in progress). The collector is shown the target as a small Python object
// of its own, the keeper:
//   - every Python object that holds a copy of the handle holds a HeldLink made from that copy: one
//     strong reference to the keeper, which it visits in its tp_traverse. A link is made after its
//     copy exists and dropped before its copy goes, so the keeper's links never outnumber the
//     copies held by Python objects that visit it;
//   - the keeper visits the held object, standing for the adapter's one reference, only while the
//     handle's copies are exactly its links (use_count == links): then the adapter is reachable only
//     through the keeper, and the keeper only through the linked holders. Any other copy (a call in
//     progress, a native object holding the handle) counts as a reference from outside and the held
//     object stays alive. Copies only appear from copies, so during a collection the count can only
//     fall, never turning a visit into a missed one.
// So each reference is counted once, however many holders share the handle: a cycle through the
// held object is collected once all its holders are unreachable, and never while any is reachable.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

namespace kavelin {

// Records that the native object at `key` holds a strong reference to `object`. Needs the
// interpreter lock.
void hold_python_object(const void* key, PyObject* object);
// Forgets the record under `key` (nothing when there is none); the keeper stops visiting. Needs the
// interpreter lock, and comes before the adapter drops its reference.
void release_held_python_object(const void* key);

// One Python holder's share in what a handle's target holds (see above). Empty when the target
// holds no recorded object. Making, dropping and visiting need the interpreter lock.
class HeldLink {
 public:
  HeldLink() noexcept = default;
  // The link of a copy of `handle` (a std::shared_ptr) that the calling Python object holds.
  template <class Handle>
  explicit HeldLink(const Handle& handle) {
    if (handle) attach(handle.get(), std::shared_ptr<const void>(handle));
  }
  HeldLink(HeldLink&& other) noexcept : keeper_(std::exchange(other.keeper_, nullptr)) {}
  HeldLink& operator=(HeldLink&& other) noexcept {
    std::swap(keeper_, other.keeper_);
    return *this;
  }
  ~HeldLink() { reset(); }

  // Another link to the same keeper, for another copy of the same handle held by another Python
  // object (made after that copy exists); empty when this one is. Costs no lookup.
  HeldLink another() const;

  void reset() noexcept {
    if (keeper_ != nullptr) drop();
  }
  explicit operator bool() const noexcept { return keeper_ != nullptr; }
  // In a tp_traverse: visits the keeper.
  int visit(visitproc visit, void* arg) const {
    Py_VISIT(keeper_);
    return 0;
  }

 private:
  void attach(const void* key, const std::shared_ptr<const void>& owner);
  void drop() noexcept;
  PyObject* keeper_ = nullptr;
};

}  // namespace kavelin
