// Makes a connection or a stream once for each operation, and tells a repeat which it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "link/ipc/effect_journal.h"

namespace kiv::nethost {

// The journal's key for a request that has an operation id.
template <class Request>
std::optional<ipc::EffectKey> effect_key_of(const Request& request) {
  if (!request.op_id) return std::nullopt;
  return ipc::EffectKey{.minter = request.minter.value_or(ipc::Minter::legacy),
                        .op_id = *request.op_id};
}

// For any number of threads. The journal outlives the daemon and this does not, so a late repeat is
// told that what it made is no longer held.
class OpMemory {
 public:
  // A repeat comes within moments, while the daemon may run for months.
  static constexpr std::size_t capacity = 16'384;

  // The words are for the refusals: "<request> failed: …", "<op> op already applied but its <thing>
  // is no longer held …".
  struct Kind {
    ipc::EffectKind effect;
    std::string_view request;
    std::string_view op;
    std::string_view thing;
  };

  struct Made {
    std::uint64_t id = 0;
    bool applied_now = true;
  };

  explicit OpMemory(const Kind& kind) : kind_(kind) {}

  // Without a key it just calls `make`, whose failure it passes on as it is.
  Result<Made> make_once(ipc::EffectJournal& journal, const std::optional<ipc::EffectKey>& key,
                         const std::function<Result<std::uint64_t>()>& make);

 private:
  void record(const ipc::EffectKey& key, std::uint64_t id);
  std::optional<std::uint64_t> recall(const ipc::EffectKey& key);

  const Kind kind_;
  std::mutex mutex_;
  std::map<ipc::EffectKey, std::uint64_t> ids_;
  std::deque<ipc::EffectKey> by_age_;
};

}  // namespace kiv::nethost
