// One program running under a pseudo-terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/os/child.h"
#include "base/os/program.h"
#include "link/terminal/drain.h"
#include "link/terminal/geometry.h"
#include "link/terminal/pty_master.h"
#include "link/terminal/surface_error.h"

namespace kiv::os {
class ChildLister;
}

namespace kiv::terminal {

struct ExitStatus {
  std::uint32_t code = 0;             // 1 when a signal ended the program.
  std::optional<std::string> signal;  // "Hangup"

  bool operator==(const ExitStatus&) const = default;
};

// Any threads may call any operations at once; only writers wait for each other.
//
// The program is reaped when the session is destroyed, and stays a zombie until then: its pid
// cannot pass to another process, so kill() is safe even after wait(). Destruction does not kill.
// The terminal closes when the session is gone and its drain has ended.
class PtySession {
 public:
  // The program gets our environment, then SHELL as the user's login shell, then `env`. It starts
  // in the user's home directory unless `cwd` is a directory.
  static SurfaceResult<PtySession> spawn_program_in_env(
      std::string program, std::vector<std::string> args, Size size,
      const std::optional<std::string>& cwd = {},
      const std::map<std::string, std::string>& env = {});

  // The same for a program taken as it is described. Like resize(), it refuses a size with a side
  // above `longest_side`.
  static SurfaceResult<PtySession> spawn(Size size, const os::Program& program);

  os::Pid pid() const { return child_.pid(); }
  // Readable once the program has ended.
  os::FdRef ended() const { return child_.fd(); }

  // Writes all the bytes with nothing else among them. It waits for as long as the program takes
  // to read them, and fails once the program has ended and the terminal takes no more.
  SurfaceResult<> write_input(std::string_view bytes) const;
  // The same for a few bytes and a session with a drain, but it never waits: false, with nothing
  // written, when the terminal is full or being written to.
  bool try_write_input(std::string_view bytes) const;

  // The bytes of input that the program has not read (see PtyMaster::unread_input). Once it is 0,
  // everything written before the look has been read, or thrown away by the program: it has been
  // read if input_flushes(), asked after the look, has not grown since before it was written.
  SurfaceResult<std::size_t> unread_input() const;
  // For many looks in a little while (see PtyMaster::PeerHold). It must not outlive the session.
  PtyMaster::PeerHold hold_peer() const { return PtyMaster::PeerHold(*master_); }
  // The most that the program's side holds unread. What is written beyond it waits on its way
  // there, uncounted, and outlives a flush that a change of the terminal's settings makes, which
  // takes only what the program's side holds (a `tcflush` takes both).
  static constexpr std::size_t program_side_bytes = 4095;
  // The longest line, with the key that ends it, that a terminal giving whole lines hands the
  // program as it was typed. Of a longer one it drops the keys past its 4,095th, and still ends
  // the line at its enter: the program reads it cut.
  static constexpr std::size_t canonical_line_bytes = program_side_bytes + 1;
  std::uint64_t input_flushes() const;
  std::uint64_t input_flushes_counted() const;  // See PtyMaster::input_flushes_counted.
  std::uint64_t input_written() const;          // See PtyMaster::input_written.
  // The keys that the terminal makes signals of for the program, and does not pass on: its
  // interrupt, quit and suspend keys, while its signals are on. None where it cannot be asked.
  std::string signal_keys() const;
  // The keys that the terminal acts on as they are written, before the program reads anything
  // after them: its signal keys, while it throws away, as it does by default, the input that the
  // program has not read yet. None where it cannot be asked.
  std::string flushing_keys() const;
  // Of the signal keys, those whose signals the program that the terminal reads for
  // (foreground_program) does not ignore: it acts on them, or they end or stop it. A wrapper that
  // runs it catches them, as an adapter's script does, to leave them to the program. All of them
  // where that cannot be told.
  std::string heeded_signal_keys() const;
  // Whether the terminal gives the program whole lines (canonical mode): it holds the keys of a
  // line begun back until the line ends, and tells of none of them as unread. True where it
  // cannot be asked.
  bool gives_whole_lines() const;
  // The process group that the terminal reads for now, whose leader is the program itself or a
  // job that it runs. None once the terminal has none.
  std::optional<os::Pid> foreground_group() const;
  // The program that the terminal reads for: the leader of its foreground group, or, where that is
  // a wrapper that runs the program and waits for it, as an adapter's script may, the program,
  // looked for below up to four wrappers. None once the terminal has no foreground group.
  std::optional<os::Pid> foreground_program() const;
  // The same of a group that the terminal read for (foreground_group), as a caller that has asked
  // for the group already has it: the group's leader where it is no wrapper. With it, whether the
  // walk found that program running a child in the group's foreground, as a wrapper does: one seen
  // out of its wait for its program, as while it takes the signal of the program's stop or waits
  // for another child first, passes for the program itself, and is to be looked through again.
  struct GroupProgram {
    os::Pid program = 0;
    bool may_wrap = false;
  };
  static GroupProgram program_of_group(os::Pid group);
  // The same, with the children of the group's leader read through `leader`, which keeps its files
  // open for the next walk from the same leader.
  static GroupProgram program_of_group(os::Pid group, os::ChildLister& leader);
  // Whether the program that the terminal reads for (the leader of its foreground group) sleeps in
  // a call that waits for input (a read, a poll or a select of any kind), in any of its threads,
  // with no child of its own in that group meanwhile, as a line editor does once it has made its
  // prompt: one that makes its prompt through a report that it runs waits on that child, and one
  // that does more is not asleep there. A wrapper that runs the program and waits for it, as an
  // adapter's script may, is looked through (foreground_program), to a wait for the terminal: a
  // read of it, or a poll, a select or an epoll wait that reads it. None where that cannot be
  // told, as of another account's process, or on a machine whose calls are not known here.
  std::optional<bool> program_awaits_input() const;
  // The call that program_awaits_input finds the program asleep in, where it waits for the
  // terminal in it: its number and arguments as the kernel shows them, without where the thread
  // stands; empty where the program is not asleep in such a call, none where that cannot be told.
  // Two looks that give different calls saw the program leave the first and go to sleep in
  // another, as a program does that a signal woke.
  std::optional<std::string> awaited_call() const;
  // How many times a process has read from the program's side so far, any process that has it
  // open, and a read of a job the program runs too: each read that the kernel told of before the
  // call. None where the terminal cannot be watched.
  std::optional<std::uint64_t> program_reads() const;
  // How many times any process has read its controlling terminal through /dev/tty, whichever
  // terminal that is, as the kernel told of it before the call. None where it cannot be watched.
  static std::optional<std::uint64_t> controlling_terminal_reads();
  // How many times any process has opened /dev/tty, as the kernel told of it before the call, or
  // more where the kernel dropped some of what it told. None where it cannot be watched.
  static std::optional<std::uint64_t> controlling_terminal_opens();
  // Whether the kernel tells of reads and opens through /dev/tty at all: for one who has the counts
  // of read_counts() already, and would not look at what the kernel told of again.
  static bool watches_controlling_terminal();
  // The three counts at one moment, from one look at what the kernel has told of.
  struct ReadCounts {
    std::optional<std::uint64_t> program;            // program_reads
    std::optional<std::uint64_t> controlling;        // controlling_terminal_reads
    std::optional<std::uint64_t> controlling_opens;  // controlling_terminal_opens
  };
  ReadCounts read_counts() const;
  // Called, on the thread of the session's drain, once it has seen the program throw its unread
  // input away. It must not wait.
  void on_input_flush(std::function<void()> then) const;

  SurfaceResult<> resize(Size size) const;

  // SIGHUP to the program alone, without waiting. No error when it has ended.
  SurfaceResult<> kill() const;
  SurfaceResult<ExitStatus> wait() const;

  // Starts reading the program's output. A session has one drain: a second is `reader_taken`.
  SurfaceResult<Drain> drain_with_cursor(OutputCallback output, CursorSource cursor) const;

 private:
  std::optional<std::string> call_awaited(bool of_terminal) const;
  PtySession(std::shared_ptr<PtyMaster> master, os::Child child, const std::string& slave_name);

  std::shared_ptr<PtyMaster> master_;
  os::Child child_;
  std::shared_ptr<const int> reads_watch_;  // Of the program's side, by TerminalReads.
  std::uint64_t program_side_device_ = 0;   // Its device number, which a read of it names.
};

}  // namespace kiv::terminal
