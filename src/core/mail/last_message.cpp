#include "core/mail/last_message.h"

#include <fcntl.h>

#include <mutex>
#include <optional>

#include "base/json/shape.h"
#include "base/json/store.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/os/file_lock.h"
#include "base/os/kept_by_name.h"
#include "base/text/split.h"
#include "core/protocol/event.h"

namespace kiv::mail {

const json::Shape<LastMsg>& shape_of(json::For<LastMsg>) {
  static const json::Shape<LastMsg> shape{
      json::required("at_ms", &LastMsg::at_ms),
      json::optional("peer", &LastMsg::peer),
      json::required("excerpt", &LastMsg::excerpt),
      json::defaulted("truncated", &LastMsg::truncated),
  };
  return shape;
}

namespace lastmsg {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t excerpt_words = 10;
// A record that fits is padded with spaces to this size, one sector of the disk, and written over
// the last in one write: the next message then makes no new file. A write of one sector is whole
// or not there after a crash, and its writer and readers take turns on the file, so a reader sees
// the old record or the new one. A longer record replaces the file, as every first one does.
constexpr std::size_t record_bytes = 512;

Path record_file(const home::Perch& perch, Direction direction) {
  return perch.dir() / (direction == Direction::inbound ? "last-msg-in.json" : "last-msg-out.json");
}

// A record's file, open, and which file it is.
struct OpenRecord {
  os::Fd fd;
  os::FileInfo identity;
};

// The files of the records that this process wrote over last, kept open for the next message of
// the same endpoint, which a daemon writes again and again: each is taken out while it is written
// through, so that no two threads share one, and is written only while its name is still its own.
class KeptRecords {
 public:
  std::optional<OpenRecord> take(const Path& file) {
    const std::lock_guard lock(mutex_);
    return kept_.take(file.native());
  }

  void give_back(const Path& file, OpenRecord record) {
    const std::lock_guard lock(mutex_);
    // Another thread's, given back meanwhile, stays; this one is closed.
    kept_.give_back(file.native(), std::move(record));
  }

 private:
  // One for each endpoint that is sent to again and again, and one for each that sends, among a
  // hundred and more.
  static constexpr std::size_t most_kept = 128;

  std::mutex mutex_;
  os::KeptByName<OpenRecord> kept_{most_kept};
};

KeptRecords& kept_records() {
  static auto* const kept = new KeptRecords;  // Never destroyed: a thread may write as others end.
  return *kept;
}

// Over a record of the padded size alone: a file of another size is replaced whole, and so is one
// that a reader holds, since a reader that has stopped would otherwise hold up every message. Gives
// the file back, open, once the record is in it. `identity`: which file `opened` is, where known.
std::optional<OpenRecord> overwrite_through(const Path& file, os::Fd opened,
                                            std::optional<os::FileInfo> identity,
                                            std::string_view padded) {
  auto lock = os::FileLock::acquire(std::move(opened), {.deadline = 0s});
  if (!lock) return std::nullopt;
  if (!identity) {
    auto info = os::file_info(lock->fd());
    if (!info) return std::nullopt;
    identity = *info;
  }
  // Still the file of that name: a record that replaced it meanwhile, or a folder put in the
  // place of the one that held it, is the one to write over.
  const auto named = os::file_info(file);
  if (!named || !identity->is_same_file(*named) || named->type != os::FileType::regular ||
      named->size != padded.size() || !os::write_at(lock->fd(), 0, padded)) {
    return std::nullopt;
  }
  return OpenRecord{lock->unlock(), *identity};
}

bool overwrite(const Path& file, std::string_view padded) {
  std::optional<OpenRecord> written;
  if (auto kept = kept_records().take(file)) {
    written = overwrite_through(file, std::move(kept->fd), kept->identity, padded);
  }
  if (!written) {
    auto opened = os::open_file(file, O_WRONLY | O_NOFOLLOW);
    if (!opened) return false;
    written = overwrite_through(file, *std::move(opened), std::nullopt, padded);
    if (!written) return false;
  }
  kept_records().give_back(file, *std::move(written));
  return true;
}

LastMsg excerpt(std::string_view payload, const protocol::ParsedEvent* parsed) {
  std::optional<protocol::ParsedEvent> read;
  if (!parsed) {
    read = protocol::parse_event(payload);
    if (read) parsed = &*read;
  }
  if (parsed && parsed->type() == protocol::msg_type) payload = parsed->body;
  text::Pieces words = text::split_whitespace(payload);
  const bool truncated = words.size() > excerpt_words;
  if (truncated) words.resize(excerpt_words);
  return {.excerpt = text::join(words, " "), .truncated = truncated};
}

}  // namespace

Result<> record_at(const home::Perch& perch, Direction direction, std::optional<std::string> peer,
                   std::string_view payload, std::uint64_t at_ms,
                   const protocol::ParsedEvent* parsed) {
  LastMsg record = excerpt(payload, parsed);
  record.at_ms = at_ms;
  record.peer = std::move(peer);
  const Path file = record_file(perch, direction);
  std::string text = json::write(record);
  if (text.size() < record_bytes) {
    text.resize(record_bytes - 1, ' ');
    text.push_back('\n');
    if (overwrite(file, text)) return {};
  }
  // A crash of the machine may leave a replaced file empty, which reads as no record until the
  // next message writes it again.
  return os::atomic_write(file, text,
                          {.create_parents = true, .may_be_lost = true, .made_ahead = true});
}

std::optional<LastMsg> read_at(const home::Perch& perch, Direction direction) {
  auto file = os::open_file(record_file(perch, direction));
  if (!file) return std::nullopt;
  auto lock = os::FileLock::acquire(*std::move(file), {.shared = true});
  if (!lock) return std::nullopt;
  const auto text = os::read_from(lock->fd(), 0);
  if (!text) return std::nullopt;
  auto record = json::read<LastMsg>(*text);
  return record ? std::optional(*std::move(record)) : std::nullopt;
}

}  // namespace lastmsg
}  // namespace kiv::mail
