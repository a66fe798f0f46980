#include "base/os/thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include "base/os/output.h"

namespace kiv::os {
namespace {

constexpr std::size_t longest_name = 15;
constexpr std::size_t ending_room = 4 << 10;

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
    // The library keeps the stack of an ended thread for the next one, with the pages that lie
    // near its last frame; all that is left to run on it is the thread's own ending.
    release_stack_below(ending_room);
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

// A wait takes well under a page of stack; what the next piece of work needs below that comes back
// a page at a time, which for a thread that waited a second or more costs nothing that shows.
void release_stack_below() { release_stack_below(4 << 10); }

void release_stack_below(std::size_t room) {
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  std::size_t size = 0;
  const int got = ::pthread_attr_getstack(&attributes, &lowest, &size);
  ::pthread_attr_destroy(&attributes);
  if (got != 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The frame itself, not a local's address: the address sanitizer may keep locals on a stack of
  // its own, and an address outside this stack would give back the live frames above it.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto bottom = reinterpret_cast<std::uintptr_t>(lowest);
  const auto from = (bottom + 2 * page - 1) & ~(page - 1);
  const auto to = (here - room) & ~(page - 1);
  if (to > from) ::madvise(static_cast<char*>(lowest) + (from - bottom), to - from, MADV_DONTNEED);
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
