// Which handler answers which kind of request, and what is undone when a connection unsubscribes
// or ends.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text/result.h"
#include "link/ipc/frame.h"
#include "service/broker/client.h"

namespace kiv::broker {

// Handlers run on the connection's thread, those of different connections at once, and may take
// their time. One replies through Client::reply, or says nothing, or fails: its failure goes to the
// client as an ErrorEvent, with the kind of a refusal that it made with ipc::refuse. The connection
// stays open in every case.
//
//   kinds.on<ipc::KillReq>([](Client& client, const ipc::KillReq& request) -> Result<> { ... });
class KindTable {
 public:
  using Handler = std::function<Result<>(Client&, ipc::Envelope&)>;
  using CloseHook = std::function<void(Client&)>;

  // For a handler that reads the payload itself. A kind has one handler: a second throws.
  void on_envelope(std::string_view kind, Handler handler);

  // A payload that is no Request is refused with "<refusal>: <why>".
  template <class Request, class Handle>
  void on(std::string_view kind, std::string refusal, Handle handle) {
    on_envelope(kind,
                [refusal = std::move(refusal), handle = std::move(handle)](
                    Client& client, ipc::Envelope& envelope) -> Result<> {
                  auto request = envelope.take<Request>();
                  if (!request) return fail(with_context(refusal, std::move(request).error()));
                  return handle(client, *std::move(request));
                });
  }

  // The same under the request's own kind, with "bad <kind> payload".
  template <ipc::Message Request, class Handle>
  void on(Handle handle) {
    on<Request>(Request::frame_kind, fmt::format("bad {} payload", Request::frame_kind),
                std::move(handle));
  }

  // Hooks run on the connection's thread when it ends, in the order in which they were added.
  void on_close(CloseHook hook) { close_hooks_.push_back(std::move(hook)); }

  // Hooks run on the connection's thread after it has unsubscribed from a session, in the order in
  // which they were added.
  void on_unsubscribe(CloseHook hook) { unsubscribe_hooks_.push_back(std::move(hook)); }

  // While that environment variable is set, the kind is answered as an older broker would: as
  // unknown. It lets a client's fallback be tested.
  void hide_while_set(std::string_view kind, std::string variable);

  void dispatch(Client& client, ipc::Envelope& request) const;
  void close(Client& client) const;
  void unsubscribed(Client& client) const;

 private:
  struct Entry {
    Handler handler;
    std::string hidden_by;
  };

  Result<> run(Client& client, ipc::Envelope& request) const;

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<CloseHook> close_hooks_;
  std::vector<CloseHook> unsubscribe_hooks_;
};

}  // namespace kiv::broker
