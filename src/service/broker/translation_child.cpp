#include "service/broker/translation_child.h"

#include <array>
#include <csignal>
#include <tuple>
#include <utility>

#include "base/os/output.h"
#include "base/os/poll.h"
#include "base/os/spawn.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/trust/host_label.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto exit_grace = 500ms;
constexpr std::size_t read_size = 8192;
// Enough to empty the largest pipe, and a bound for a program that writes as fast as we read.
constexpr std::size_t most_discarding_reads = (1 << 20) / read_size;

}  // namespace

Result<std::unique_ptr<TranslationChild>> TranslationChild::spawn(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return fail(ErrorKind::invalid_input, "empty translation argv");
  os::Child child = KIV_TRY(
      os::spawn({.name = argv.front(), .args = {argv.begin() + 1, argv.end()}},
                {.in = os::Stdio::pipe, .out = os::Stdio::pipe, .err = os::Stdio::inherit}));
  std::unique_ptr<TranslationChild> started(new TranslationChild(std::move(child)));
  KIV_TRY(os::set_nonblocking(started->in_));
  return started;
}

TranslationChild::TranslationChild(os::Child child)
    : in_(std::move(child.in)), out_(std::move(child.out)), child_(std::move(child)) {}

Result<> TranslationChild::send(const ToBinary& request, os::Deadline deadline) {
  const std::string line = peer::encode_line(request);
  {
    const std::lock_guard lock(writing_);
    if (in_) KIV_TRY(os::write_all(in_, line, deadline));
  }
  send_owed_notice();
  return {};
}

void TranslationChild::introduce(std::string_view endpoint) {
  std::ignore = send(ToBinary::Init{std::string(endpoint), trust::os_hostname().value_or("")});
}

void TranslationChild::note_input() {
  ++inputs_noted_;  // Before the program can answer it.
  notice_owed_ = true;
  send_owed_notice();
}

// Whoever is writing just now sends it afterwards. A pipe takes so short a line whole or not at
// all.
void TranslationChild::send_owed_notice() {
  while (notice_owed_) {
    const std::unique_lock lock(writing_, std::try_to_lock);
    if (!lock) return;
    if (notice_owed_.exchange(false) && in_) {
      std::ignore = os::write_all(in_, peer::encode_line<ToBinary>(ToBinary::Input{}), 0s);
    }
  }
}

std::expected<KeyCmd, os::NotReceived> TranslationChild::receive(os::Deadline deadline) {
  while (true) {
    while (commands_.empty()) {
      if (!out_) return std::unexpected(os::NotReceived::closed);
      if (deadline.passed()) return std::unexpected(os::NotReceived::timed_out);
      read_output(deadline);
    }
    KeyCmd command = std::move(commands_.front());
    commands_.pop_front();
    if (commits_owed_ == 0) return command;
    if (std::holds_alternative<KeyCmd::Commit>(command)) --commits_owed_;
  }
}

void TranslationChild::discard_pending() {
  drop_commands();
  // Nothing came since a wait that found the output empty, and the program has been told nothing
  // since that it might answer: there is nothing to read.
  if (std::exchange(empty_at_notices_, std::nullopt) == inputs_noted_.load()) return;
  for (std::size_t reads = 0; reads < most_discarding_reads && out_ && read_output(0s); ++reads) {
    drop_commands();
  }
}

void TranslationChild::discard_until_readable(os::FdRef fd) {
  empty_at_notices_.reset();
  while (out_) {
    const std::uint64_t notices = inputs_noted_;
    std::array<pollfd, 2> watched{{{.fd = fd.get(), .events = POLLIN, .revents = 0},
                                   {.fd = out_.get(), .events = POLLIN, .revents = 0}}};
    if (!os::poll(watched, os::Deadline::never())) return;
    if (watched[1].revents == 0) {
      if (watched[0].revents == 0) continue;
      empty_at_notices_ = notices;
      return;
    }
    read_output(0s);
    drop_commands();
  }
  std::ignore = os::wait_readable(fd, os::Deadline::never());
}

// A commit among them that was owed is paid.
void TranslationChild::drop_commands() {
  for (const KeyCmd& command : commands_) {
    if (commits_owed_ != 0 && std::holds_alternative<KeyCmd::Commit>(command)) --commits_owed_;
  }
  commands_.clear();
}

// False when nothing came by the deadline.
bool TranslationChild::read_output(os::Deadline deadline) {
  empty_at_notices_.reset();
  std::array<char, read_size> buffer;
  const auto count = os::read_some(out_, buffer, deadline);
  if (!count && count.error().kind == ErrorKind::timed_out) return false;

  const bool ended = count.value_or(0) == 0;
  std::string_view chunk = ended ? "\n" : std::string_view(buffer.data(), *count);
  while (out_) {
    const auto line = lines_.next(chunk);
    if (!line) break;
    take_line(*line);
  }
  if (ended) out_.reset();
  return true;
}

void TranslationChild::take_line(std::string_view line) {
  if (!text::is_valid_utf8(line)) return out_.reset();
  line = text::trim(line);
  if (line.empty()) return;
  auto command = json::read<KeyCmd>(line);
  if (command) return commands_.push_back(*std::move(command));
  ++bad_lines_;
  std::string_view why = command.error().text;
  // Sound JSON is at fault as a whole, and not at some column.
  if (json::parse(line)) why = why.substr(0, why.rfind(" at line "));
  os::report("TRANSLATION_BIN_BAD_LINE: {}: {}", why, line);
}

void TranslationChild::terminate() {
  {
    const std::lock_guard lock(writing_);
    in_.reset();
  }
  if (child_ && !child_->wait_for(exit_grace).value_or(std::nullopt)) {
    std::ignore = child_->signal(SIGKILL);
    std::ignore = child_->wait_for(exit_grace);
  }
  child_.reset();
  out_.reset();
}

}  // namespace kiv::broker
