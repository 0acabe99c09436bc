// The lock of one adapter's storage handle over a storage object written in Python (ToNativeStorage,
// and CachedStorage over a Python backend): each adapter has its own, so threads that use different
// adapters over one object run beside each other, as they would over different objects.
//
// It stands in for the handle's own mutex (kavelin_core::HandleLock) because a plain mutex would
// neither hear Ctrl-C nor survive a fork: a wait (wait_interrupt.hpp's wait_until) checks for
// signals every tenth of a second (a handler that raises ends it, its exception parked for the
// entry point; Python runs handlers in the main thread only, so Ctrl-C ends only a wait there) and
// fails after 10 minutes with StorageError; it gives the interpreter lock up while it waits.
//
// The object's methods run while their adapter holds this lock. They may use any other adapter over
// the object (whose lock is another one), but not the adapter that is calling them: that call is
// half done, so the thread taking the lock again, in any mode but shared within shared, fails at
// once. A waiting exclusive taker keeps new shared takers out, so a stream of reads cannot hold off
// a write.
//
// Fork: in the child the holds and waits of the parent's other threads are gone. A lock that no
// other thread of the parent held is free for the child at once; one that another thread was
// inside refuses every use (its adapter may be half-updated). The forking thread keeps its own
// holds.
#pragma once

#include <memory>

#include "kavelin_core/sync.hpp"

namespace kavelin {

// A new lock for one adapter's handle.
std::unique_ptr<kavelin_core::HandleLock> make_adapter_lock();

}  // namespace kavelin
