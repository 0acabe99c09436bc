/*
 * Keeps the innermost WaitNotice and OutcomeWrite of each thread in thread-local pointers: each
 * constructor pushes itself with std::exchange and remembers the outer one, and each destructor
 * restores it. Objects must therefore be destroyed in reverse order of construction, on the thread
 * that made them.
 */
#include "kavelin_storage/wait_notice.hpp"

#include <utility>

namespace kavelin_storage {

namespace {
thread_local const WaitNotice* t_notice = nullptr;
thread_local const OutcomeWrite* t_outcome = nullptr;
}  // namespace

WaitNotice::WaitNotice(std::string doing, std::string again)
    : doing_(std::move(doing)), again_(std::move(again)), outer_(std::exchange(t_notice, this)) {}

WaitNotice::~WaitNotice() { t_notice = outer_; }

const WaitNotice* WaitNotice::current() noexcept { return t_notice; }

OutcomeWrite::OutcomeWrite(std::uint32_t number) noexcept
    : number_(number), outer_(std::exchange(t_outcome, this)) {}

OutcomeWrite::~OutcomeWrite() { t_outcome = outer_; }

const OutcomeWrite* OutcomeWrite::current() noexcept { return t_outcome; }

std::string OutcomeWrite::interrupt_words() {
  // With no OutcomeWrite on this thread, a single Ctrl-C ends the wait.
  if (t_outcome == nullptr) return "Ctrl-C ends it at once.";
  return "Ctrl-C lets trial " + std::to_string(t_outcome->number_) +
         "'s outcome be stored first, and a second Ctrl-C ends it.";
}

}  // namespace kavelin_storage
