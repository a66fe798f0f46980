// Applies a side effect once, however often a client asks for it.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/os/fd.h"
#include "base/os/path.h"
#include "link/ipc/operation.h"

namespace kiv::ipc {

struct EffectKey {
  std::uint64_t scope = 0;  // The session for input; 0 for the network.
  Minter minter = Minter::legacy;
  std::uint64_t op_id = 0;

  auto operator<=>(const EffectKey&) const = default;
};

// `none` is remembered only while the daemon runs. The others are written to the file:
//
//   PENDING 0 cli 17 net-dial
//   DONE 0 cli 17
enum class EffectKind { none, spool, registry, net_dial, net_send };

// For any number of threads. An effect of kind `none` never waits for the disk.
class EffectJournal {
 public:
  using Effect = std::function<Result<>()>;

  // Creates the file if need be. Lines that make no sense are passed over.
  static Result<std::unique_ptr<EffectJournal>> open(const Path& path);

  // True when the effect ran now, false when it had run before. It runs with no lock held. A
  // repeat that finds the first run still going waits for it; one that finds it failed, or cut
  // short by a crash, runs the effect again.
  Result<bool> apply_once(const EffectKey& key, EffectKind kind, const Effect& effect);

  // Drops the keys of a session that has ended.
  void forget_scope(std::uint64_t scope);

 private:
  class Claim;

  EffectJournal() = default;

  void recover(std::string_view text);
  Result<> append(std::string line);
  bool is_done(const EffectKey& key) const;
  void mark_done(const EffectKey& key);

  std::mutex keys_mutex_;
  std::condition_variable settled_;
  std::set<EffectKey> running_;
  // Runs of consecutive ids, as first key and last id: a day's typing is one entry.
  std::map<EffectKey, std::uint64_t> done_;

  std::mutex file_mutex_;  // Never held together with the other.
  os::Fd file_;
  bool ends_mid_line_ = false;
};

}  // namespace kiv::ipc
