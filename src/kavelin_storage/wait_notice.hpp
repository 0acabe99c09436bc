// What a storage wait says when the user already waits for it: set by the caller around a write
// whose wait would otherwise be silent (recording a trial as failed after Ctrl-C), read by every
// wait of the storages on that thread (a busy SQLite file, the journal's lock), which then tell at
// once what they wait for and what a further interrupt does.
#pragma once

#include <cstdint>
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

// While it lives, the waits of this thread store trial `number`'s outcome, which the user already
// has: the embedding layer lets a first Ctrl-C have it stored before the interrupt is raised, and
// the waits' warnings say so. Per thread; scopes nest, the innermost speaks.
class OutcomeWrite {
 public:
  explicit OutcomeWrite(std::uint32_t number) noexcept;
  ~OutcomeWrite();
  OutcomeWrite(const OutcomeWrite&) = delete;
  OutcomeWrite& operator=(const OutcomeWrite&) = delete;

  std::uint32_t number() const noexcept { return number_; }
  // The innermost one of this thread, or null.
  static const OutcomeWrite* current() noexcept;
  // What Ctrl-C does to a wait of this thread, in the words its warnings end with: "Ctrl-C ends it
  // at once.", or under an OutcomeWrite that a first one lets the outcome be stored.
  static std::string interrupt_words();

 private:
  std::uint32_t number_;
  const OutcomeWrite* outer_;
};

}  // namespace kavelin_storage
