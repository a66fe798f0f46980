#include "base/os/spawn.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <tuple>

#include "base/os/file.h"
#include "base/os/this_process.h"

namespace kiv::os {
namespace {

// The two ends of one of the child's standard streams. Either may be absent.
struct StreamEnds {
  Fd childs;
  Fd ours;
};

// Everything the child needs, made beforehand: between vfork and exec it borrows our memory while
// our other threads run on, so it may make system calls and nothing else.
struct Launch {
  const SpawnOptions& options;
  const char* cwd;
  std::vector<Path> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::array<StreamEnds, 3> streams;
  // Closed by a successful exec; otherwise it carries a Refusal.
  Pipe report;
};

struct Refusal {
  enum Stage { setup, directory, exec };

  Stage stage;
  int code;
};

Result<StreamEnds> open_stream(int number, const Redirect& redirect) {
  // A copy, since the original may be one of the three that the child is about to replace.
  if (const auto* fd = std::get_if<FdRef>(&redirect)) return StreamEnds{KIV_TRY(duplicate(*fd))};
  const Stdio kind = std::get<Stdio>(redirect);
  if (kind == Stdio::inherit) return StreamEnds{};
  if (kind == Stdio::null) return StreamEnds{KIV_TRY(open_file("/dev/null", O_RDWR))};

  Pipe pipe = KIV_TRY(make_pipe());
  if (number == STDIN_FILENO) return StreamEnds{std::move(pipe.reader), std::move(pipe.writer)};
  return StreamEnds{std::move(pipe.writer), std::move(pipe.reader)};
}

Result<std::vector<char*>> to_c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& string : strings) {
    if (string.contains('\0')) {
      return fail(ErrorKind::invalid_input, "nul byte found in provided data");
    }
    pointers.push_back(string.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

bool starts_session(Leads leads) { return leads == Leads::session || leads == Leads::terminal; }

// Within our session a signal that we were told to ignore, as by nohup, stays ignored.
void reset_signals(Leads leads) {
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action{};
    if (::sigaction(number, nullptr, &action) != 0 || action.sa_handler == SIG_DFL) continue;
    if (action.sa_handler == SIG_IGN && number != SIGPIPE && !starts_session(leads)) continue;
    action = {};
    ::sigaction(number, &action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

bool set_up_child(const Launch& launch) {
  for (int number = 0; number < 3; ++number) {
    const Fd& stream = launch.streams[number].childs;
    if (stream && ::dup2(stream.get(), number) == -1) return false;
  }
  // Ours are close-on-exec already; this is for those inherited or opened by a library.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  const SpawnOptions& options = launch.options;
  if (options.leads == Leads::group && ::setpgid(0, 0) == -1) return false;
  if (starts_session(options.leads) && ::setsid() == -1) return false;
  if (options.leads == Leads::terminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) == -1) return false;
  if (options.parent_death_signal != 0) ::prctl(PR_SET_PDEATHSIG, options.parent_death_signal);
  if (options.adopts_orphans) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  reset_signals(options.leads);
  restore_inherited_limits();
  if (!options.keeps_files_private) restore_inherited_file_mask();
  return true;
}

// Returns only on failure. As in a shell, a candidate that may not be run hides no later one, and
// one in a folder that may not be searched is not there.
Refusal become_program(const Launch& launch) {
  if (!set_up_child(launch)) return {Refusal::setup, errno};
  if (launch.cwd != nullptr && ::chdir(launch.cwd) == -1) return {Refusal::directory, errno};
  int code = ENOENT;
  for (const Path& candidate : launch.candidates) {
    ::execve(candidate.c_str(), launch.argv.data(), launch.envp.data());
    if (errno == ENOENT || errno == ENOTDIR) continue;
    if (errno == EACCES && ::access(candidate.c_str(), F_OK) != 0) continue;
    code = errno;
    if (code != EACCES) break;
  }
  return {Refusal::exec, code};
}

[[noreturn, gnu::noinline]] void child_main(const Launch& launch) {
  const Refusal refusal = become_program(launch);
  std::ignore = ::write(launch.report.writer.get(), &refusal, sizeof refusal);
  ::_exit(127);
}

// vfork, because fork takes time in proportion to the daemon's memory. Signals are blocked so that
// none of our handlers runs in the child.
[[gnu::noinline]] Result<Pid> start(const Launch& launch) {
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork, bugprone-unsafe-functions)
  const pid_t pid = ::vfork();
  if (pid == 0) child_main(launch);  // NOLINT(clang-analyzer-unix.Vfork)
  const int code = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (pid == -1) return fail(os_error(code));
  return pid;
}

Result<> await_exec(Pipe report) {
  report.writer.reset();
  Refusal refusal{};
  if (!read_exact(report.reader, {reinterpret_cast<char*>(&refusal), sizeof refusal})) return {};
  Error error = os_error(refusal.code);
  if (refusal.stage == Refusal::directory && error.kind == ErrorKind::not_found) {
    error.kind = ErrorKind::invalid_input;
  }
  return fail(std::move(error));
}

}  // namespace

Result<Child> spawn(const Program& program, const SpawnOptions& options) {
  std::vector<std::string> arguments = program.args;
  arguments.insert(arguments.begin(), program.name);
  std::vector<std::string> environment = environment_of(program);

  Launch launch{.options = options,
                .cwd = program.cwd ? program.cwd->c_str() : nullptr,
                .candidates = candidates_for(program)};
  launch.argv = KIV_TRY(to_c_strings(arguments));
  launch.envp = KIV_TRY(to_c_strings(environment));
  auto& [in, out, err] = launch.streams;
  in = KIV_TRY(open_stream(STDIN_FILENO, options.in));
  out = KIV_TRY(open_stream(STDOUT_FILENO, options.out));
  err = KIV_TRY(open_stream(STDERR_FILENO, options.err));
  launch.report = KIV_TRY(make_pipe());

  const Pid pid = KIV_TRY(start(launch));
  Child child = KIV_TRY(Child::adopt(pid));
  if (auto running = await_exec(std::move(launch.report)); !running) {
    std::ignore = child.wait();
    return fail(std::move(running).error());
  }
  child.in = std::move(in.ours);
  child.out = std::move(out.ours);
  child.err = std::move(err.ours);
  return child;
}

}  // namespace kiv::os
