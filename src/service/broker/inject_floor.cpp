#include "service/broker/inject_floor.h"

#include <utility>

#include "base/os/clock.h"
#include "base/os/output.h"
#include "service/broker/output_log.h"
#include "service/broker/persons_line.h"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t most_bytes_kept = std::size_t{16} << 20;
// A program that reads none of its input for this long is taken for one that never will.
constexpr auto room_wait = 5s;
// How long kept keys that interrupt the program wait at most for it to read the message before
// them, which they would otherwise throw away unread.
constexpr auto read_wait = 1s;

}  // namespace

Result<> InjectFloor::type(std::string bytes, bool by_person) {
  // Asked as the person types, of the settings of the program that reads the keys now.
  const std::string signal_keys = by_person ? input_.signal_keys() : std::string();
  // Before the echo of these keys: where a line begins, the prompt's end.
  const std::optional<terminal::CursorPosition> at = by_person ? cursor() : std::nullopt;
  const std::lock_guard lock(mutex_);
  if (traces_keys()) {
    trace_keys(fmt::format("{}: {} {}", endpoint_, by_person ? "person" : "typed",
                           is_held_ ? "kept" : "passed"),
               bytes);
  }
  if (by_person) {
    last_key_at_ = os::now();
    line_left_ = false;
    const LineKeys line = line_keys(bytes, signal_keys);
    if (line.handed) handed_ = {handed_.lines + 1, os::now_ms()};
    if (line_begun_) note_cursor(at);
    if (line.after != LineKeys::After::as_before) {
      const bool begins = !line_begun_ && line.after == LineKeys::After::begun;
      line_begun_ = line.after == LineKeys::After::begun;
      if (begins) {
        line_from_ = at;
        echo_seen_ = false;
      }
    }
    if (line.handed || line.after == LineKeys::After::ended) line_changed_.notify_all();
  }
  if (!is_held_) return input_.enqueue_record({std::move(bytes)});
  if (buffer_.size() + bytes.size() > most_bytes_kept) {
    return fail(ErrorKind::would_block, "too much input waits behind a message");
  }
  buffer_ += bytes;
  return {};
}

std::optional<terminal::CursorPosition> InjectFloor::cursor() const {
  return screen_ ? std::optional(screen_->cursor()) : std::nullopt;
}

// A line editor's echo takes the cursor along the row from where the line began; a program that
// draws elsewhere as keys come shows nothing of them.
void InjectFloor::note_cursor(std::optional<terminal::CursorPosition> cursor) {
  if (cursor && line_from_ && cursor->row == line_from_->row && cursor->col > line_from_->col) {
    echo_seen_ = true;
  }
}

void InjectFloor::let_go() {
  const std::optional<terminal::CursorPosition> at = cursor();
  const std::lock_guard lock(mutex_);
  if (!std::exchange(line_begun_, false)) return;
  note_cursor(at);
  line_left_ = left_by_person_ = true;
  line_changed_.notify_all();
}

// Only what the screen shows after the person's last key tells: the echo of a key that deleted
// the line's last may not have come by then. Keys kept back behind a message are still to come.
bool InjectFloor::take_line_left() {
  std::unique_lock lock(mutex_);
  if (!std::exchange(line_left_, false)) return false;
  const bool may_be_emptied = std::exchange(left_by_person_, false) && echo_seen_ && line_from_ &&
                              buffer_.empty() && last_key_at_;
  if (!may_be_emptied || !screen_) return true;
  const terminal::CursorPosition from = *line_from_;
  const os::Instant last_key = *last_key_at_;
  lock.unlock();
  return screen_->last_output_at() <= last_key || !screen_->shows_nothing_from(from);
}

void InjectFloor::keep_line_left(os::Instant typed) {
  const std::lock_guard lock(mutex_);
  if (line_begun_ || (last_key_at_ && *last_key_at_ >= typed)) return;
  line_left_ = true;
  left_by_person_ = false;
}

void InjectFloor::wake() {
  const std::lock_guard lock(mutex_);
  line_changed_.notify_all();
}

InjectFloor::Handed InjectFloor::handed() const {
  const std::lock_guard lock(mutex_);
  return handed_;
}

bool InjectFloor::has_line_begun() const {
  const std::lock_guard lock(mutex_);
  return line_begun_;
}

std::optional<os::Instant> InjectFloor::last_key_at() const {
  const std::lock_guard lock(mutex_);
  return last_key_at_;
}

// The floor stays held until it is found empty, so that what is typed meanwhile follows in order.
//
// A person's ctrl+c kept back while a message was typed came before its enter, and is meant for
// what runs once the message has been read: written straight after the enter, it would have the
// terminal throw the message away before the program reads it, and a line editor may keep part
// of it on its line. Such keys wait, for a while, until the program has read the message.
void InjectFloor::release() {
  const os::Deadline deadline = room_wait;
  for (bool first = true;; first = false) {
    std::unique_lock lock(mutex_);
    if (buffer_.empty()) {
      is_held_ = false;
      return;
    }
    std::string kept = std::exchange(buffer_, {});
    lock.unlock();
    if (first && input_.flushes_at(kept) && !input_.await_judged(read_wait)) {
      os::report(
          "INJECT_HELD_INTERRUPT:{}: the program had not read the message after {} ms — the "
          "keys typed during it go now",
          endpoint_, os::to_ms(read_wait));
    }
    const std::size_t size = kept.size();
    if (const Result<> queued = input_.enqueue_record({std::move(kept)}, deadline); !queued) {
      os::report("INJECT_HELD_INPUT_LOST:{}: {} byte(s) typed during a message were dropped: {}",
                 endpoint_, size, queued.error());
    }
  }
}

// A key that ends the line and one that begins the next may both come before the wait looks: the
// count of lines handed tells of the first all the same.
InjectFloor::Line InjectFloor::await_free_line(std::optional<std::uint64_t> handed,
                                               const std::function<bool()>& stops) {
  std::unique_lock lock(mutex_);
  line_changed_.wait(lock, [&] { return !line_begun_ || handed_since(handed) || stops(); });
  if (handed_since(handed)) return Line::handed;
  return line_begun_ ? Line::stopped : Line::free;
}

bool InjectFloor::handed_since(std::optional<std::uint64_t> handed) const {
  return handed && handed_.lines != *handed;
}

InjectFloor::Hold::Hold(InjectFloor& floor, std::optional<std::uint64_t> handed) : floor_(floor) {
  const std::lock_guard lock(floor_.mutex_);
  if (floor_.line_begun_ || floor_.handed_since(handed)) return;
  floor_.is_held_ = held_ = true;
}

void InjectFloor::Hold::precede_kept(std::string_view keys) {
  if (!held_) return;
  const std::lock_guard lock(floor_.mutex_);
  if (!floor_.buffer_.empty()) floor_.buffer_.insert(0, keys);
}

InjectFloor::Hold::~Hold() {
  if (held_) floor_.release();
}

}  // namespace kiv::broker
