#include "base/os/thread.h"

#include <atomic>
#include <exception>

#include "base/os/output.h"

namespace kiv::os {
namespace {

constexpr std::size_t longest_name = 15;

}  // namespace

struct Thread::State {
  std::string name;
  Body body;
  bool faulted = false;
  std::atomic<bool> finished = false;

  // Takes over the share of the state that `argument` points to.
  static void* run(void* argument) {
    const std::unique_ptr<std::shared_ptr<State>> share(
        static_cast<std::shared_ptr<State>*>(argument));
    State& state = **share;
    ::pthread_setname_np(::pthread_self(), state.name.substr(0, longest_name).c_str());
    if (const auto ran = catch_fault(std::move(state.body)); !ran) {
      report("thread '{}' failed: {}", state.name, ran.error());
      state.faulted = true;
    }
    state.finished = true;
    return nullptr;
  }
};

Result<Thread> Thread::start(std::string name, Body body, const ThreadOptions& options) {
  const auto state = std::make_shared<State>(std::move(name), std::move(body));
  auto share = std::make_unique<std::shared_ptr<State>>(state);

  Thread thread;
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  int code = ::pthread_attr_setstacksize(&attributes, options.stack_bytes);
  if (code == 0) code = ::pthread_create(&thread.handle_, &attributes, State::run, share.get());
  ::pthread_attr_destroy(&attributes);
  if (code != 0) return fail(os_error(code));

  std::ignore = share.release();
  thread.state_ = state;
  return thread;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  join();
  handle_ = other.handle_;
  state_ = std::move(other.state_);
  return *this;
}

bool Thread::finished() const { return !state_ || state_->finished; }

bool Thread::join() {
  // A thread may be the last owner of the object that holds it.
  if (state_ && ::pthread_equal(handle_, ::pthread_self()) != 0) detach();
  if (!state_) return true;
  ::pthread_join(handle_, nullptr);
  return !std::exchange(state_, nullptr)->faulted;
}

void Thread::detach() {
  if (std::exchange(state_, nullptr)) ::pthread_detach(handle_);
}

Result<> start_detached(std::string name, Thread::Body body, const ThreadOptions& options) {
  KIV_TRY(Thread::start(std::move(name), std::move(body), options)).detach();
  return {};
}

Result<> catch_fault(Thread::Body body) {
  try {
    body();
    return {};
  } catch (const std::exception& exception) {
    return fail("{}", exception.what());
  } catch (...) {
    return fail("unknown exception");
  }
}

}  // namespace kiv::os
