#include "link/terminal/own_terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <tuple>

#include "base/os/output.h"
#include "base/os/poll.h"

namespace kiv::terminal {
namespace {

// What the signal handlers see. Each atomic is set after the plain values that go with it.
termios cooked_modes;
std::atomic<int> raw_terminal = -1;
std::string_view display_restore;
std::atomic<bool> display_guarded = false;
std::atomic<const os::Waker*> resized = nullptr;

// Another thread may still be drawing: from here on it draws into the null device. The alarm ends
// the wait for a terminal that has stopped reading.
void restore_display_for_good() {
  const int display = ::dup(STDOUT_FILENO);
  ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
  ::alarm(1);
  std::ignore = ::write(display, display_restore.data(), display_restore.size());
}

void restore_and_die(int number) {
  if (const int terminal = raw_terminal; terminal >= 0) {
    ::tcsetattr(terminal, TCSANOW, &cooked_modes);
  }
  if (display_guarded) restore_display_for_good();
  std::signal(number, SIG_DFL);
  std::raise(number);
}

// A signal that is ignored or handled already stays so. With no guard alive the handler does what
// the default would, so it is never taken away again.
void catch_fatal_signals() {
  for (const int number :
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) {
    struct sigaction action{};
    ::sigaction(number, nullptr, &action);
    if (action.sa_handler == SIG_DFL) std::signal(number, restore_and_die);
  }
}

void note_resize(int) {
  const int interrupted_errno = errno;
  resized.load()->wake();
  errno = interrupted_errno;
}

Result<os::Fd> open_keyboard() {
  if (os::is_terminal(STDIN_FILENO)) return os::duplicate(STDIN_FILENO);
  return os::owned(::open("/dev/tty", O_RDWR | O_CLOEXEC));
}

}  // namespace

std::optional<Size> window_size(os::FdRef terminal) {
  winsize size{};
  if (::ioctl(terminal.get(), TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return Size{size.ws_row, size.ws_col};
}

Result<RawMode> RawMode::enter() {
  os::Fd terminal = KIV_TRY(open_keyboard());
  KIV_TRY(os::checked(::tcgetattr(terminal.get(), &cooked_modes)));
  catch_fatal_signals();
  raw_terminal = terminal.get();
  RawMode mode(std::move(terminal));

  termios raw = cooked_modes;
  ::cfmakeraw(&raw);
  KIV_TRY(os::checked(::tcsetattr(mode.fd().get(), TCSANOW, &raw)));
  return mode;
}

RawMode::~RawMode() {
  if (!terminal_) return;
  ::tcsetattr(terminal_.get(), TCSANOW, &cooked_modes);
  raw_terminal = -1;
}

DisplayGuard::DisplayGuard(std::string_view restore) {
  if (!os::is_terminal(STDOUT_FILENO)) return;
  display_restore = restore;
  catch_fatal_signals();
  display_guarded = true;
}

DisplayGuard::~DisplayGuard() {
  if (!display_guarded) return;
  std::ignore = os::try_print(os::Stream::out, display_restore);
  display_guarded = false;
}

Result<ResizeWatch> ResizeWatch::start() {
  if (!resized) {
    os::Waker waker = KIV_TRY(os::Waker::create());
    resized = new os::Waker(std::move(waker));
    std::signal(SIGWINCH, note_resize);
  }
  return ResizeWatch();
}

os::FdRef ResizeWatch::fd() const { return resized.load()->fd(); }

void ResizeWatch::clear() const { resized.load()->clear(); }

}  // namespace kiv::terminal
