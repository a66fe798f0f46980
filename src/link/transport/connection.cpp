#include "link/transport/connection.h"

#include "base/text/quote.h"
#include "link/transport/quic/handoff.h"
#include "link/transport/ready_queue.h"

namespace kiv::transport {
namespace {

std::string describe(const Closure& closure) {
  const std::string reason = text::escape_controls(closure.reason);
  switch (closure.cause) {
    case Closure::Cause::closed_here: return "closed";
    case Closure::Cause::closed_by_peer:
      if (reason.empty()) return fmt::format("closed by peer: {}", closure.code);
      return fmt::format("closed by peer: {} (code {})", reason, closure.code);
    case Closure::Cause::timed_out: return "timed out";
    case Closure::Cause::failed: break;
  }
  return reason;
}

}  // namespace

Error Closure::error() const { return {ErrorKind::connection_aborted, describe(*this)}; }

// Handles and stream halves share this pointer, and the last to go tells the loop.
Connection::Connection(std::shared_ptr<Handoff> handoff) {
  Handoff* const borrowed = handoff.get();
  handoff_.reset(borrowed, [handoff = std::move(handoff)](Handoff*) { handoff->release(); });
}

const protocol::PublicKey& Connection::remote_key() const { return handoff_->peer().key; }

const std::string& Connection::alpn() const { return handoff_->peer().alpn; }

bool Connection::dialed_here() const { return handoff_->peer().dialed_here; }

Result<Stream> Connection::open_bi(os::Deadline deadline) const {
  return KIV_TRY(handoff_->open(deadline)).into_stream(handoff_);
}

Result<Stream> Connection::accept_bi(os::Deadline deadline) const {
  return KIV_TRY(handoff_->accept(deadline)).into_stream(handoff_);
}

bool Connection::answers(os::Deadline deadline) const { return handoff_->hears_back(deadline); }

Connection::Asked Connection::ask_answer() const { return {handoff_->ask_back()}; }

bool Connection::answered(Asked asked, os::Deadline deadline) const {
  return handoff_->heard_back_by(asked.probe, deadline);
}

bool Connection::answered_within(os::Duration span) const {
  return os::now() - last_answered() < span;
}

os::Instant Connection::last_answered() const { return handoff_->last_answered(); }

std::optional<os::Duration> Connection::unanswered_for() const {
  const auto owed = handoff_->owed();
  if (!owed) return std::nullopt;
  const os::Duration span = os::now() - owed->since;
  return span >= owed->doubt_after ? std::optional(span) : std::nullopt;
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  handoff_->close({Closure::Cause::closed_here, code, std::string(reason)});
}

std::optional<Closure> Connection::closed(os::Deadline deadline) const {
  return handoff_->closed(deadline);
}

void Connection::notify(std::shared_ptr<ReadyQueue> queue, std::uint64_t token) const {
  handoff_->on_acceptable([queue = std::move(queue), token] { queue->post(token); });
}

NodeAddr conn_remote_addr(const Connection& connection) {
  return {connection.remote_id(), {connection.handoff_->remote()}};
}

}  // namespace kiv::transport
