#include "link/transport/quic/dial.h"

#include <algorithm>

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

constexpr os::Duration stale_time = 1s;
constexpr os::Duration first_question_gap = 100ms;
constexpr os::Duration longest_question_gap = 1s;
// Hints come from anybody.
constexpr std::size_t most_hints = 128;

// How long a dial waits for a hint when it has none left to try.
os::Duration search_time(const HintSources& sources) {
  os::Duration longest{};
  for (const auto& source : sources) longest = std::max(longest, source->patience());
  return longest;
}

}  // namespace

Dial::Dial(std::shared_ptr<DialRequest> request, const HintSources& sources)
    : request_(std::move(request)),
      sources_(sources),
      search_ends_(search_time(sources)),
      stale_(request_->lookup == Lookup::at_once ? os::Duration{} : stale_time),
      next_question_(sources.empty() ? os::Deadline::never() : 0s),
      question_gap_(first_question_gap) {}

Dial::~Dial() {
  for (const auto& attempt : attempts_) attempt->close({});
  request_->outcome.close();
}

bool Dial::takes(const NodeId& id, const TransportAddr& hint) {
  return id == request_->addr.id && tried_.size() < most_hints && tried_.insert(hint).second;
}

os::Instant Dial::due() const {
  return (attempts_.empty() ? std::min(next_question_, search_ends_) : next_question_).at();
}

bool Dial::advance() {
  if (auto decided = outcome()) {
    request_->outcome.offer(*std::move(decided));
    return true;
  }
  if (request_->outcome.closed()) return true;
  if (next_question_.passed()) ask_sources();
  return false;
}

std::optional<Result<Connection>> Dial::outcome() {
  for (auto next = attempts_.begin(); next != attempts_.end();) {
    const std::shared_ptr<Session> attempt = *next;
    if (attempt->phase() == Session::Phase::handshaking) {
      ++next;
      continue;
    }
    next = attempts_.erase(next);
    if (attempt->phase() == Session::Phase::established) {
      // A direct path may be one that a punch opened, and that can close again.
      for (const auto& rival : attempts_) {
        if (!attempt->is_relayed() && rival->is_relayed()) attempt->fall_back_to(rival->route());
      }
      return attempt->connection();
    }
    last_error_ = attempt->closure().error();
    // The node itself has said so, and would say the same at its other addresses.
    if (attempt->lacks_protocol()) return fail(ErrorKind::unsupported, "{}", last_error_.text);
  }
  if (attempts_.empty() && search_ends_.passed()) return fail(last_error_);
  return std::nullopt;
}

void Dial::ask_sources() {
  const bool stale = tried_.empty() || attempts_.empty() || stale_.passed();
  for (const auto& source : sources_) {
    if (stale || !source->is_wide_area()) source->ask(request_->addr.id);
  }
  next_question_ = question_gap_;
  question_gap_ = std::min(2 * question_gap_, longest_question_gap);
  // The wide-area sources are asked as soon as the addresses that the dial had are found stale.
  if (!stale) next_question_ = std::min(next_question_.at(), stale_.at());
}

}  // namespace kiv::transport
