// What a storage wait says when the user already waits for it: set by the caller around a write
// whose wait would otherwise be silent (recording a trial as failed after Ctrl-C), read by every
// wait of the storages on that thread (a busy SQLite file, the journal's lock), which then tell at
// once what they wait for and what a further interrupt does.
#pragma once

#include <string>

namespace kavelin_storage {

// While it lives, a wait of this thread that does not end at once says, once, that it is `doing`
// (as in "recording trial 3 as failed") and that `again` ("a second Ctrl-C ..."). Scopes nest; the
// innermost speaks. Per thread: no lock, nothing a fork could leave held.
class WaitNotice {
 public:
  WaitNotice(std::string doing, std::string again);
  ~WaitNotice();
  WaitNotice(const WaitNotice&) = delete;
  WaitNotice& operator=(const WaitNotice&) = delete;

  const std::string& doing() const noexcept { return doing_; }
  const std::string& again() const noexcept { return again_; }
  // The innermost notice of this thread, or null.
  static const WaitNotice* current() noexcept;

 private:
  std::string doing_;
  std::string again_;
  const WaitNotice* outer_;
};

}  // namespace kavelin_storage
