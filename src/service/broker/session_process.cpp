#include "service/broker/session_process.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/crypto/random.h"
#include "base/os/clock.h"
#include "base/os/file.h"
#include "base/os/output.h"
#include "base/os/process_identity.h"
#include "base/text/number.h"
#include "base/text/split.h"
#include "core/adapter/identity_env.h"
#include "core/home/info.h"
#include "core/home/session_process.h"
#include "core/home/spool.h"
#include "service/broker/broker.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto kill_wait = 2s;
// For a hung-up program to save its work and end.
constexpr auto hang_up_wait = 1s;

using home::KnownProcess;

bool carries_mark(os::Pid pid, std::string_view mark) {
  const auto environment = os::process_environment(pid);
  if (!environment) return false;
  const auto found = environment->find(adapter::session_mark_variable);
  return found != environment->end() && found->second == mark;
}

// Whether the processes of the session that the recorded first process led are that session's.
// While one process is in a session, the kernel gives no new process the session's id for a pid;
// so one that is in it and carries its mark proves every other in it.
bool is_provably_the_session(const KnownProcess& session, std::string_view mark) {
  if (session.is_present()) return os::session_of(session.pid) == session.pid;
  if (mark.empty()) return false;
  return std::ranges::any_of(os::session_members(session.pid),
                             [&](os::Pid member) { return carries_mark(member, mark); });
}

void remove_record(const home::Perch& perch) {
  const Path file = home::session_process_file(perch);
  const Result<> removed = os::remove_file(file);
  if (!removed) os::report("SESSION_RECORD_FAIL:{}: {}", file, removed.error());
}

}  // namespace

std::string mint_session_mark() { return crypto::random_hex(16); }

void record_session_process(const home::Perch& perch, os::Pid pid, std::string_view mark) {
  const auto session = KnownProcess::of(pid);
  const auto daemon = KnownProcess::of(os::own_pid());
  const auto boot = os::boot_id();
  const Path file = home::session_process_file(perch);
  if (!session || !daemon || !boot) {
    os::report("SESSION_RECORD_FAIL:{}: the start of pid {} cannot be read — not recorded", file,
               pid);
    return;
  }
  const Result<> written =
      home::write_session_process(perch, {*boot, *session, *daemon, std::string(mark)});
  if (!written) os::report("SESSION_RECORD_FAIL:{}: {}", file, written.error());
}

void forget_session_process(const home::Perch& perch, os::Pid pid) {
  const auto record = home::read_session_process(perch);
  // A session that took the endpoint after this one keeps its record.
  if (record && record->session.pid == pid && record->daemon.pid == os::own_pid()) {
    remove_record(perch);
  }
}

void forget_earlier_idle_report(const home::Perch& perch) {
  const auto lock = home::lock_perch_sentinel(perch);
  const auto info = home::read_info(perch);
  if (!lock || !info || !home::bound_before_running_session(perch, *info)) return;
  const Result<bool> removed = os::remove_file_if_present(perch.idle_file());
  if (removed) return;
  os::report(
      "SESSION_IDLE_MARKER_KEPT:{}: {} — the new session may be typed into before it says that it "
      "is idle",
      perch.idle_file(), removed.error());
}

namespace {

std::vector<os::Pid> members_of_all(std::span<const os::Pid> leaders) {
  std::vector<os::Pid> members;
  for (const os::Pid leader : leaders)
    std::ranges::copy(os::session_members(leader), std::back_inserter(members));
  return members;
}

// As the closing of their terminals would, which the sessions have not met yet: each process, and
// the group that it is in, is hung up once, and given a moment to end by itself. Gives how many
// were hung up.
std::size_t hang_up_sessions(std::span<const os::Pid> leaders) {
  const std::vector<os::Pid> members = members_of_all(leaders);
  for (const os::Pid member : members) {
    if (const auto group = os::process_group_of(member)) os::hang_up_pid_group(*group);
    os::hang_up_pid_group(member);
  }
  const os::Deadline deadline = hang_up_wait;
  while (!deadline.passed() && std::ranges::any_of(members_of_all(leaders), os::is_process_alive))
    os::sleep_for(20ms);
  return members.size();
}

}  // namespace

bool end_sessions(std::span<const os::Pid> leaders) {
  const os::Deadline deadline = kill_wait;
  std::vector<os::Pid> members = members_of_all(leaders);
  while (!members.empty() && !deadline.passed()) {
    for (const os::Pid member : members) {
      if (const auto group = os::process_group_of(member)) os::kill_pid_group(*group);
      os::kill_pid(member);
    }
    os::sleep_for(20ms);
    members = members_of_all(leaders);
  }
  return members.empty();
}

void end_hosted_sessions(Broker& broker) {
  std::vector<os::Pid> leaders;
  std::vector<std::string> endpoints;
  for (const SessionRef& session : broker.sessions().all()) {
    const os::Pid leader = session->pty->pid();
    // The terminal's first process leads its session, and is not reaped while the session is in
    // the table, so no other process can have taken its pid as a session's id.
    if (os::session_of(leader) != leader) continue;
    leaders.push_back(leader);
    endpoints.push_back(session->endpoint.empty() ? fmt::to_string(session->id)
                                                  : session->endpoint);
  }
  if (leaders.empty()) return;
  const std::size_t hung_up = hang_up_sessions(leaders);
  const std::size_t stayed = members_of_all(leaders).size();
  const bool whole = end_sessions(leaders);
  // A process that has left its session, as a job started with setsid has, is not looked for.
  os::report(
      "SESSIONS_ENDED: {} session(s) ended ({}): {} process(es) in them hung up, {} of them then "
      "killed{}; a process that left its session (as one started with setsid) is left running",
      leaders.size(), text::join(endpoints, ", "), hung_up, stayed,
      whole ? "" : ", and some of those are still there");
}

namespace {

// The device majors of the program's side of a pseudo-terminal.
constexpr std::pair<unsigned, unsigned> pty_slave_majors{136, 143};

// The terminal that the session's first process leads, where it is still open: its daemon's side
// closes with the daemon, unless another process holds that side too, as a child that the daemon
// has just started does until it runs its own program. The keys that the daemon wrote then outlive
// it, and the program may read them.
std::optional<os::Fd> outlived_terminal(const KnownProcess& leader) {
  // Its controlling terminal, by the fields after the command's name: state, parent, group,
  // session, terminal.
  const Result<std::string> stat = os::read_file(fmt::format("/proc/{}/stat", leader.pid));
  if (!stat) return std::nullopt;
  const std::string_view fields = std::string_view(*stat).substr(stat->rfind(')') + 1);
  const text::Pieces after_name = text::split_whitespace(fields);
  if (after_name.size() < 5) return std::nullopt;
  const auto controlling = text::parse_unsigned<std::uint64_t>(after_name[4]);
  if (!controlling || *controlling == 0) return std::nullopt;
  // Only the program's side of a pseudo-terminal that this account opened, as its daemon did: never
  // a person's console, nor another account's terminal, which root could open as well.
  const auto is_it = [&](const struct stat& found) {
    return S_ISCHR(found.st_mode) && found.st_rdev == *controlling &&
           ::major(found.st_rdev) >= pty_slave_majors.first &&
           ::major(found.st_rdev) <= pty_slave_majors.second && found.st_uid == ::geteuid();
  };
  // Looked at before it is opened, for an open of some other device may act on it.
  for (const int stream : {0, 1, 2}) {
    const Path link = fmt::format("/proc/{}/fd/{}", leader.pid, stream);
    struct stat found{};
    if (::stat(link.c_str(), &found) != 0 || !is_it(found)) continue;
    auto opened = os::open_file(link, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (!opened || ::fstat(opened->get(), &found) != 0 || !is_it(found)) continue;
    // Its number may have been given to another process since the session was found: what was
    // opened is its terminal only if the process still is the one recorded.
    if (!leader.is_present()) return std::nullopt;
    return *std::move(opened);
  }
  return std::nullopt;
}

// How many bytes the terminal holds that nobody has read: with whole lines given, it would count
// none of a line that no key has ended yet, so it is asked for what it holds as it comes. A look
// for input first hands it what is still on its way in. The modes are put back as they were, for
// a process that left the session may still use the terminal.
std::optional<std::size_t> keys_left(const os::Fd& terminal) {
  termios modes{};
  if (::tcgetattr(terminal.get(), &modes) != 0) return std::nullopt;
  const termios before = modes;
  if ((modes.c_lflag & ICANON) != 0) {
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    if (::tcsetattr(terminal.get(), TCSANOW, &modes) != 0) return std::nullopt;
  }
  pollfd look{terminal.get(), POLLIN, 0};
  int count = -1;
  if (::poll(&look, 1, 0) < 0 || ::ioctl(terminal.get(), TIOCINQ, &count) != 0) count = -1;
  if ((before.c_lflag & ICANON) != 0) std::ignore = ::tcsetattr(terminal.get(), TCSANOW, &before);
  if (count < 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// Once the session has ended. The messages that its daemon held marked in doubt went into this
// terminal, and are typed again, for their keys are taken to have died with the daemon. Where the
// program took every key that was left there, it took theirs too, and one that it read would
// arrive twice. Where keys are left, which of them it read cannot be told, and all are typed
// again: they may arrive twice, but never not at all.
void judge_keys_left(const home::Perch& perch, std::string_view endpoint, const os::Fd& terminal,
                     const KnownProcess& daemon) {
  const std::optional<std::size_t> left = keys_left(terminal);
  if (!left || *left != 0) return;
  const Result<std::size_t> settled =
      home::settle_taken_after_holder(perch, daemon.pid, daemon.started_at);
  if (!settled) {
    os::report(
        "SESSION_ORPHAN_SETTLE_FAIL:{}: the messages that its daemon was typing stay to be typed "
        "again ({})",
        endpoint, settled.error());
  } else if (*settled != 0) {
    os::report(
        "SESSION_ORPHAN_TOOK_KEYS:{}: the session outlived its daemon on a terminal that stayed "
        "open, and its program took every key left there — {} message(s) that the daemon was "
        "typing are not typed again, and stay marked in doubt as ones that may not have arrived "
        "(kiv spool-audit {})",
        endpoint, *settled, endpoint);
  }
}

}  // namespace

void end_orphaned_session(const home::Perch& perch, std::string_view endpoint) {
  const auto record = home::read_session_process(perch);
  if (!record) return;
  const bool this_boot = record->boot == os::boot_id();
  if (this_boot && record->daemon.is_present()) return;  // Its daemon hosts it still.
  // Only a session that the recorded process leads, as a terminal's first process does, is ended
  // whole: with each process group in it, for a shell puts each of its jobs in one of its own.
  const KnownProcess& session = record->session;
  if (this_boot && is_provably_the_session(session, record->mark)) {
    const os::Pid leader = session.pid;
    // Held across the end, so that what is left in it afterwards is what nobody read.
    const std::optional<os::Fd> terminal =
        session.is_present() ? outlived_terminal(session) : std::nullopt;
    const bool whole = end_sessions(std::span(&leader, 1));
    os::report(
        "SESSION_ORPHAN_ENDED:{}: the session of pid {}, left running by a daemon that ended, is "
        "killed before the session starts again{}",
        endpoint, session.pid, whole ? "" : " — some of it is still there");
    if (terminal && whole) judge_keys_left(perch, endpoint, *terminal, record->daemon);
  }
  remove_record(perch);
}

}  // namespace kiv::broker
