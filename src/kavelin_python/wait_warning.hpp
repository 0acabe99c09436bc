// A storage's long wait, said to the user from the waiting thread: as a Python RuntimeWarning, so
// the warnings filters apply.
#pragma once

#include <string>
#include <string_view>

#include "kavelin_core/error.hpp"

namespace kavelin {

// Shows `text` as a RuntimeWarning, taking the interpreter lock (the caller holds none of its own
// that Python code could need). It never ends the wait: a filter that turns it into an error has
// that error reported through sys.unraisablehook, and the result is success. A signal handler's
// exception raised while it is shown (Ctrl-C) is met as the waits' stop check meets it
// (on_signal_exception): held by the thread's InterruptHold, or it ends the wait, the result then
// being StorageError "{stopped}: {exception}". Nothing is shown while the interpreter shuts down.
kavelin_core::Result<void> warn_during_wait(const std::string& text, const std::string& stopped);

// Every wait of an SQLite storage or trial queue warns through warn_during_wait (set once per
// process).
void install_sqlite_wait_warning() noexcept;

}  // namespace kavelin
