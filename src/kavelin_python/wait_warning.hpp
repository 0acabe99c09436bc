// A storage's long wait, said to the user from the waiting thread: as a Python RuntimeWarning, so
// the warnings filters apply.
#pragma once

#include <string>
#include <string_view>

#include "kavelin_core/error.hpp"

namespace kavelin {

// Shows `text` as a RuntimeWarning, taking the interpreter lock (the caller holds none of its own
// that Python code could need). A filter that turns it into an error, or a signal handler's
// exception raised meanwhile, ends the wait: the exception is parked as the waits' stop check parks
// it, and the result is StorageError "{stopped}: {exception}". Nothing is shown while the
// interpreter shuts down.
kavelin_core::Result<void> warn_during_wait(const std::string& text, std::string_view stopped);

// Every wait of an SQLite storage or trial queue warns through warn_during_wait (set once per
// process).
void install_sqlite_wait_warning() noexcept;

}  // namespace kavelin
