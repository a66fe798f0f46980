/*
 * Looks up each request's handler by its kind and turns a failure into an error reply. Nothing
 * here locks, so handlers and hooks must all be added before connection threads start to dispatch.
 */
#include "service/broker/kind_table.h"

#include <stdexcept>

#include "base/os/environment.h"
#include "base/text/quote.h"
#include "link/ipc/control_messages.h"
#include "link/ipc/refusal.h"

namespace kiv::broker {

void KindTable::on_envelope(std::string_view kind, Handler handler) {
  // Creates the entry if absent, or fills one that hide_while_set made first, so the two calls may
  // come in either order.
  Entry& entry = entries_[std::string(kind)];
  if (entry.handler) throw std::logic_error(fmt::format("a second handler for {}", kind));
  entry.handler = std::move(handler);
}

void KindTable::hide_while_set(std::string_view kind, std::string variable) {
  entries_[std::string(kind)].hidden_by = std::move(variable);
}

void KindTable::dispatch(Client& client, ipc::Envelope& request) const {
  if (auto done = run(client, request); !done) {
    client.reply(ipc::ErrorEvent::of(done.error()));
  }
}

Result<> KindTable::run(Client& client, ipc::Envelope& request) const {
  if (const auto found = entries_.find(request.kind); found != entries_.end()) {
    const auto& [handler, hidden_by] = found->second;
    // An entry made by hide_while_set alone has an empty handler, and calling that would throw.
    // The variable is looked up on each request.
    if (handler && (hidden_by.empty() || !os::env(hidden_by))) return handler(client, request);
  }
  return ipc::refuse(ipc::Refusal::unknown_command_kind, "{} {}", ipc::phrase::unknown_command_kind,
                     text::quote(request.kind));
}

void KindTable::close(Client& client) const {
  for (const CloseHook& hook : close_hooks_) hook(client);
}

void KindTable::unsubscribed(Client& client) const {
  for (const CloseHook& hook : unsubscribe_hooks_) hook(client);
}

}  // namespace kiv::broker
