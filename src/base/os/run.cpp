#include "base/os/run.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <tuple>

#include "base/os/file.h"
#include "base/os/poll.h"
#include "base/os/process_identity.h"
#include "base/os/spawn.h"

namespace kiv::os {
namespace {

// How long output may still arrive after the program's end, as from a filter that it started.
constexpr std::chrono::seconds straggler_grace{1};
// How long a killed program is waited for. One stuck in the kernel is reaped when it gets out.
constexpr std::chrono::seconds kill_grace{2};
// One read empties a pipe of the usual size.
constexpr std::size_t pipe_capacity = std::size_t{64} * 1024;

bool has_controlling_terminal() { return open_file("/dev/tty", O_RDONLY | O_NONBLOCK).has_value(); }

// A run leads a process group, so that one signal ends all of it. But only our own group may read
// our terminal and gets its Ctrl-C: there the run stays in it, and is kept together as a tree.
SpawnOptions placement(const RunOptions& run, bool on_terminal) {
  return {.in = run.input ? Stdio::pipe : Stdio::null,
          .out = Stdio::pipe,
          .err = Stdio::pipe,
          .leads = on_terminal ? Leads::nothing : Leads::group,
          // Whatever kills our group misses the run's, and nobody would be left to bound it.
          .parent_death_signal = on_terminal ? 0 : SIGTERM,
          .adopts_orphans = on_terminal,
          .keeps_files_private = run.keeps_files_private};
}

// The root is stopped, not killed, until the end: what a dying process had just started falls to
// it, and is found by the next pass.
void kill_tree_within_our_group(const Child& root) {
  std::ignore = root.signal(SIGSTOP);
  std::set<Pid> killed;
  const Deadline deadline = kill_grace;
  for (bool found = true; found && !deadline.passed();) {
    found = false;
    for (const Pid pid : process_descendants(root.pid())) {
      if (::getpgid(static_cast<pid_t>(pid)) != ::getpgrp() || !killed.insert(pid).second) continue;
      kill_pid(pid);
      found = true;
    }
  }
  std::ignore = root.signal(SIGKILL);
}

// Writes what the pipe takes, and closes it after the last byte or when the reader has gone.
void feed(Fd& pipe, std::string_view& input) {
  const ssize_t count = ::write(pipe.get(), input.data(), input.size());
  if (count > 0) input.remove_prefix(count);
  if (input.empty() || (count == -1 && errno != EAGAIN && errno != EINTR)) pipe.reset();
}

// Takes what the pipe holds, and closes it at its end.
Result<> drain(Fd& pipe, std::string& output, std::size_t limit) {
  char chunk[pipe_capacity];
  const std::size_t count = KIV_TRY(read_some(pipe, chunk));
  if (count == 0) pipe.reset();
  if (count > limit - output.size()) {
    return fail(ErrorKind::invalid_data, "output exceeded {} bytes", limit);
  }
  output.append(chunk, count);
  return {};
}

Result<RunOutput> converse(Child& child, const RunOptions& options) {
  std::string_view input = options.input.value_or("");
  if (child.in) {
    ignore_sigpipe();
    KIV_TRY(set_nonblocking(child.in));
  }
  RunOutput output;
  Deadline deadline = options.deadline;
  bool ended = false;
  for (bool last_look = false; !last_look && (!ended || child.out || child.err);) {
    last_look = deadline.passed();
    // The end is looked at first, so that all output written before it is seen with it.
    pollfd watched[] = {{.fd = ended ? -1 : child.fd().get(), .events = POLLIN},
                        {.fd = child.in.get(), .events = POLLOUT},
                        {.fd = child.out.get(), .events = POLLIN},
                        {.fd = child.err.get(), .events = POLLIN}};
    KIV_TRY(poll(watched, deadline));
    const auto& [end, in, out, err] = watched;
    if (in.revents != 0) feed(child.in, input);
    if (out.revents != 0) KIV_TRY(drain(child.out, output.out, options.output_limit));
    if (err.revents != 0) KIV_TRY(drain(child.err, output.err, options.output_limit));
    if (end.revents != 0) {
      ended = true;
      deadline = std::min(deadline, Deadline(straggler_grace));
    }
  }
  if (!ended) return fail(ErrorKind::timed_out, "timed out");
  output.complete = !child.out && !child.err;
  output.status = KIV_TRY(child.wait());
  return output;
}

}  // namespace

Result<RunOutput> run(const Program& program, const RunOptions& options) {
  const bool on_terminal = has_controlling_terminal();
  Child child = KIV_TRY(spawn(program, placement(options, on_terminal)));
  auto output = converse(child, options);
  if (!output) {
    if (on_terminal) kill_tree_within_our_group(child);
    std::ignore = child.kill_group();
    std::ignore = child.wait_for(kill_grace);
  }
  return output;
}

}  // namespace kiv::os
