#include "link/terminal/pty_master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace kiv::terminal {
namespace {

constexpr std::size_t most_queued_reply_bytes = 64 * 1024;

// Writes what the terminal has room for, and gives its length.
Result<std::size_t> write_some(os::FdRef fd, std::string_view bytes) {
  const ssize_t count =
      os::retry_interrupted([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
  if (count >= 0) return count;
  if (errno == EAGAIN) return 0;
  return fail(os_error());
}

}  // namespace

Result<> PtyMaster::write_input(std::string_view bytes, os::FdRef program_ended) {
  const std::lock_guard turn(input_turn_);
  auto written = write_waiting(begin_input(), program_ended);
  if (written) written = write_waiting(bytes, program_ended);
  end_input();
  return written;
}

bool PtyMaster::try_write_input(std::string_view bytes) {
  const std::lock_guard lock(mutex_);
  if (writing_input_ || !replies_.empty()) return false;
  const std::size_t count = write_some(fd_, bytes).value_or(0);
  if (count == 0) return false;
  input_written_ += count;
  // What found no room goes out as a reply would, ahead of all else.
  replies_ = bytes.substr(count);
  if (!replies_.empty()) waker_.wake();
  return true;
}

// Holds back further replies and gives those that are due first, one of which may be half sent.
std::string PtyMaster::begin_input() {
  const std::lock_guard lock(mutex_);
  writing_input_ = true;
  return std::exchange(replies_, {});
}

void PtyMaster::end_input() {
  const std::lock_guard lock(mutex_);
  writing_input_ = false;
  if (!replies_.empty()) waker_.wake();
}

Result<> PtyMaster::write_waiting(std::string_view bytes, os::FdRef program_ended) const {
  // A terminal that nobody holds open any more refuses no write: it just stays full.
  bool abandoned = false;
  while (!bytes.empty()) {
    const std::size_t count = KIV_TRY(write_some(fd_, bytes));
    input_written_ += count;
    bytes.remove_prefix(count);
    if (count > 0) continue;
    if (abandoned) return fail(os_error(EIO));
    std::array<pollfd, 2> watched{{{fd_.get(), POLLOUT}, {program_ended.get(), POLLIN}}};
    KIV_TRY(os::poll(watched, os::Deadline::never()));
    abandoned = (watched[0].revents & ~POLLOUT) != 0 || watched[1].revents != 0;
  }
  return {};
}

namespace {

// A look at the program's side for input hands the terminal what is still on its way in, which
// the count would miss.
Result<std::size_t> unread_at(os::FdRef peer) {
  pollfd look{peer.get(), POLLIN, 0};
  KIV_TRY(os::checked(os::retry_interrupted([&] { return ::poll(&look, 1, 0); })));
  int count = 0;
  KIV_TRY(os::checked(::ioctl(peer.get(), TIOCINQ, &count)));
  return static_cast<std::size_t>(count);
}

}  // namespace

// The program's side is opened for the look alone, or while a PeerHold lives, so that it never
// holds the terminal open for long. One kept that fails, as it does once the terminal has hung up,
// is let go of, and the look is made on one opened afresh.
Result<std::size_t> PtyMaster::unread_input() const {
  const auto open_peer = [&] {
    return os::owned(::ioctl(fd_.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  };
  {
    const std::lock_guard lock(peer_);
    if (peer_holds_ != 0) {
      if (!kept_peer_) kept_peer_ = KIV_TRY(open_peer());
      if (const Result<std::size_t> unread = unread_at(kept_peer_)) return unread;
      kept_peer_.reset();
    }
  }
  const os::Fd peer = KIV_TRY(open_peer());
  return unread_at(peer);
}

PtyMaster::PeerHold::PeerHold(const PtyMaster& master) : master_(&master) {
  const std::lock_guard lock(master.peer_);
  ++master.peer_holds_;
}

PtyMaster::PeerHold::~PeerHold() {
  if (!master_) return;
  const std::lock_guard lock(master_->peer_);
  if (--master_->peer_holds_ == 0) master_->kept_peer_.reset();
}

short PtyMaster::reader_events() { return send_replies() ? POLLIN | POLLOUT : POLLIN; }

std::uint64_t PtyMaster::input_flushes() {
  const std::lock_guard lock(news_);
  // A read of one byte takes the news, and never any output: with none, it brings the byte that
  // says that data follows, and leaves the data.
  unsigned char kind = TIOCPKT_DATA;
  if (os::retry_interrupted([&] { return ::read(fd_.get(), &kind, 1); }) == 1) note_status(kind);
  return input_flushes_;
}

void PtyMaster::on_input_flush(std::function<void()> then) {
  const std::lock_guard lock(flush_hook_);
  on_input_flush_ = std::move(then);
}

std::optional<std::size_t> PtyMaster::read_ready(std::span<char> buffer) {
  bool flushed = false;
  std::optional<std::size_t> count;
  {
    const std::lock_guard lock(news_);
    while (true) {
      unsigned char kind = TIOCPKT_DATA;
      std::array<iovec, 2> parts{{{&kind, 1}, {buffer.data(), buffer.size()}}};
      const ssize_t read =
          os::retry_interrupted([&] { return ::readv(fd_.get(), parts.data(), parts.size()); });
      if (read > 0 && kind != TIOCPKT_DATA) {
        flushed = note_status(kind) || flushed;  // A read that brings news brings nothing else.
        continue;
      }
      if (read > 0) count = read - 1;
      if (read < 0 && errno == EAGAIN) count = 0;
      break;
    }
  }
  if (flushed) {
    const std::lock_guard lock(flush_hook_);
    if (on_input_flush_) on_input_flush_();
  }
  return count;
}

bool PtyMaster::note_status(unsigned char status) {
  if ((status & TIOCPKT_FLUSHREAD) == 0) return false;
  ++input_flushes_;
  return true;
}

void PtyMaster::reply(std::string_view bytes) {
  {
    const std::lock_guard lock(mutex_);
    if (replies_.size() < most_queued_reply_bytes) replies_ += bytes;
  }
  send_replies();
}

// True when some are left for want of room.
bool PtyMaster::send_replies() {
  const std::lock_guard lock(mutex_);
  if (replies_.empty() || writing_input_) return false;
  const auto sent = write_some(fd_, replies_);
  if (sent) input_written_ += *sent;
  replies_.erase(0, sent.value_or(replies_.size()));
  return !replies_.empty();
}

}  // namespace kiv::terminal
