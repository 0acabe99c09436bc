#include "kavelin_storage/wait_notice.hpp"

#include <utility>

namespace kavelin_storage {

namespace {
thread_local const WaitNotice* t_notice = nullptr;
}  // namespace

WaitNotice::WaitNotice(std::string doing, std::string again)
    : doing_(std::move(doing)), again_(std::move(again)), outer_(std::exchange(t_notice, this)) {}

WaitNotice::~WaitNotice() { t_notice = outer_; }

const WaitNotice* WaitNotice::current() noexcept { return t_notice; }

}  // namespace kavelin_storage
