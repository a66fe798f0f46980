#include "link/ipc/effect_journal.h"

#include <unistd.h>

#include <iterator>
#include <optional>

#include "base/json/names.h"
#include "base/os/file.h"
#include "base/text/number.h"
#include "base/text/split.h"

namespace kiv::ipc {
namespace {

std::string_view tag_of(EffectKind kind) {
  switch (kind) {
    case EffectKind::spool: return "spool";
    case EffectKind::registry: return "registry";
    case EffectKind::net_dial: return "net-dial";
    case EffectKind::net_send: return "net-send";
    case EffectKind::none: break;
  }
  return {};
}

std::string words_of(const EffectKey& key) {
  return fmt::format("{} {} {}", key.scope, json::name_of(key.minter), key.op_id);
}

std::optional<EffectKey> done_key_of(std::string_view line) {
  const text::Pieces words = text::split_whitespace(line);
  if (words.size() < 4 || words[0] != "DONE") return std::nullopt;
  const auto scope = text::parse_unsigned(words[1]);
  const auto minter = json::from_name<Minter>(words[2]);
  const auto op_id = text::parse_unsigned(words[3]);
  if (!scope || !minter || !op_id) return std::nullopt;
  return EffectKey{*scope, *minter, *op_id};
}

// The run that begins last at or before the key, among those of its scope and minter.
template <class Runs>
auto* run_before(Runs& runs, const EffectKey& key) {
  const auto after = runs.upper_bound(key);
  auto* run = after == runs.begin() ? nullptr : &*std::prev(after);
  return run && run->first.scope == key.scope && run->first.minter == key.minter ? run : nullptr;
}

}  // namespace

// The sole right to run a key's effect. However that run ends, those who wait for it go on.
class EffectJournal::Claim {
 public:
  Claim(EffectJournal& journal, const EffectKey& key) : journal_(journal), key_(key) {
    std::unique_lock lock(journal_.keys_mutex_);
    journal_.settled_.wait(lock, [&] { return !journal_.running_.contains(key_); });
    granted_ = !journal_.is_done(key_);
    if (granted_) journal_.running_.insert(key_);
  }
  Claim(const Claim&) = delete;

  ~Claim() {
    if (!granted_) return;
    const std::lock_guard lock(journal_.keys_mutex_);
    const bool forgotten = journal_.running_.erase(key_) == 0;
    if (applied_ && !forgotten) journal_.mark_done(key_);
    journal_.settled_.notify_all();
  }

  bool granted() const { return granted_; }
  void set_applied() { applied_ = true; }

 private:
  EffectJournal& journal_;
  EffectKey key_;
  bool granted_ = false;
  bool applied_ = false;
};

Result<std::unique_ptr<EffectJournal>> EffectJournal::open(const Path& path) {
  KIV_TRY(os::create_parent_directories(path));
  std::unique_ptr<EffectJournal> journal(new EffectJournal);
  journal->file_ = KIV_TRY(os::open_file(path, O_RDWR | O_APPEND | O_CREAT));
  journal->recover(KIV_TRY(os::read_text_to_end(journal->file_)));
  return journal;
}

// A PENDING line with no DONE says nothing either way, so only the latter are read.
void EffectJournal::recover(std::string_view text) {
  for (const std::string_view line : text::lines(text)) {
    if (const auto key = done_key_of(line)) mark_done(*key);
  }
  ends_mid_line_ = !text.empty() && !text.ends_with('\n');
}

Result<bool> EffectJournal::apply_once(const EffectKey& key, EffectKind kind,
                                       const Effect& effect) {
  Claim claim(*this, key);
  if (!claim.granted()) return false;
  const bool durable = kind != EffectKind::none;
  if (durable) KIV_TRY(append(fmt::format("PENDING {} {}\n", words_of(key), tag_of(kind))));
  KIV_TRY(effect());
  // Even if the file will not take the news: a retry must not repeat what has happened.
  claim.set_applied();
  if (durable) KIV_TRY(append(fmt::format("DONE {}\n", words_of(key))));
  return true;
}

void EffectJournal::forget_scope(std::uint64_t scope) {
  const std::lock_guard lock(keys_mutex_);
  auto run = done_.lower_bound({.scope = scope});
  while (run != done_.end() && run->first.scope == scope) run = done_.erase(run);
  std::erase_if(running_, [&](const EffectKey& key) { return key.scope == scope; });
  settled_.notify_all();
}

Result<> EffectJournal::append(std::string line) {
  const std::lock_guard lock(file_mutex_);
  // Joined to what a crash or a full disk left, this line would be lost too.
  if (ends_mid_line_) line.insert(0, 1, '\n');
  ends_mid_line_ = true;
  KIV_TRY(os::write_all(file_, line));
  ends_mid_line_ = false;
  return os::checked(::fsync(file_.get()));
}

bool EffectJournal::is_done(const EffectKey& key) const {
  const auto* run = run_before(done_, key);
  return run && key.op_id <= run->second;
}

void EffectJournal::mark_done(const EffectKey& key) {
  if (is_done(key)) return;
  auto* run = run_before(done_, key);
  if (run && run->second + 1 == key.op_id) {
    run->second = key.op_id;
  } else {
    done_.emplace(key, key.op_id);
  }
}

}  // namespace kiv::ipc
