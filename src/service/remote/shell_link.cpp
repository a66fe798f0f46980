#include "service/remote/shell_link.h"

#include <algorithm>

#include "base/text/quote.h"
#include "base/text/split.h"
#include "core/peer/shell_link.h"
#include "core/trust/gate.h"
#include "core/trust/surface.h"
#include "link/ipc/daemon_control.h"
#include "service/remote/dial.h"
#include "service/remote/exchange.h"
#include "service/remote/resolve.h"
#include "service/remote/serving.h"
#include "service/shell/linkhost.h"
#include "service/shell/stdin_delivery.h"

namespace kiv::remote {
namespace {

using peer::ShellLinkRecord;
using Request = peer::ShellLinkKinds::Request;
using Reply = peer::ShellLinkKinds::Reply;
using shell::LinkErrorKind;
namespace outcome = peer::shell_link_outcome;

// The whole detail of that "ok", which nodes of every release write so.
constexpr std::string_view already_online = "already online";

std::string saying(std::string_view name, std::string_view text) {
  return fmt::format("{}({})", name, text::quote(text));
}

Served<ShellLinkRecord> replied(std::string_view kind, std::string_view word, std::string detail) {
  // The members of a braced list are made in order, so the saying is made before the move.
  return {saying(kind, detail), Reply{std::string(word), std::move(detail)}};
}

Served<ShellLinkRecord> ok(std::string detail) {
  return replied("Ok", outcome::ok, std::move(detail));
}

Served<ShellLinkRecord> bad_request(std::string detail) {
  return replied("BadRequest", outcome::fail, std::move(detail));
}

Served<ShellLinkRecord> no_shell() {
  return {saying("Failed", "no shell"), Reply{outcome::no_shell, ""}};
}

Served<ShellLinkRecord> failed_as(const shell::ShellLinkError& error) {
  if (error.kind == LinkErrorKind::no_shell) return no_shell();
  if (error.kind == LinkErrorKind::needs_approval) {
    return replied("Failed", outcome::needs_approval,
                   fmt::format("op needs approval on the shell's node ({}); approve there, then "
                               "re-drive",
                               error.ask->capability));
  }
  return replied("Failed", outcome::fail, error.text);
}

Served<ShellLinkRecord> serve_cmd(const Home& home, const PerchName& owner,
                                  const Request& request) {
  if (request.args.empty()) return bad_request("cmd action needs <op> [args…]");
  const std::string& op = request.args.front();
  const std::vector<std::string> args(request.args.begin() + 1, request.args.end());
  const auto driven = shell::drive_shell(home, owner, request.shell_ref, op, args);
  if (!driven) return failed_as(driven.error());
  const shell::LinkTarget& target = *driven;
  std::string detail = fmt::format("spooled op={} at {}", op, target.shell.shell.str());
  if (const auto woke =
          shell::wake_if_offline_persistent(home, owner, target.shell.shell, target.table)) {
    detail += "; " + *woke;
  }
  if (target.table.command_receipt == adapter::CommandReceipt::standard_input) {
    const auto delivered = shell::deliver_stdin_pending(home, target.shell);
    detail += delivered ? fmt::format("; {} frame(s) via stdin", *delivered)
                        : fmt::format("; stdin pending: {}", delivered.error());
  }
  return ok(std::move(detail));
}

Served<ShellLinkRecord> serve_drive(const Home& home, const PerchName& owner,
                                    const Request& request) {
  if (request.args.empty()) return bad_request("drive action needs <drive-type> <payload>");
  const std::string& type = request.args.front();
  const std::vector<std::string_view> words(request.args.begin() + 1, request.args.end());
  const auto written =
      shell::drive_channel_write(home, owner, request.shell_ref, type, text::join(words, " "));
  if (!written) return failed_as(written.error());
  if (written->outcome == shell::DriveWrite::dropped) {
    return ok(fmt::format("dropped {} type={} (shell offline — drive never spools or wakes)",
                          written->shell.str(), type));
  }
  return ok(fmt::format("drove {} type={} (live slot, latest-wins)", written->shell.str(), type));
}

Served<ShellLinkRecord> serve_relink(const Home& home, const PerchName& owner,
                                     const Request& request) {
  const bool force = std::ranges::find(request.args, "--force") != request.args.end();
  const auto relinked = shell::relink_shell(home, owner, request.shell_ref, force);
  if (relinked) {
    return ok(
        fmt::format("relinked {} pid={} (online at bind)", relinked->shell.str(), relinked->pid));
  }
  if (relinked.error().kind == LinkErrorKind::already_online && !force) {
    return ok(std::string(already_online));
  }
  return failed_as(relinked.error());
}

Served<ShellLinkRecord> serve_link(const Home& home, const NodeId& peer, const Request& request) {
  const EndpointId owner = EndpointId::parse(request.owner).value_or(EndpointId());
  const auto verdict = trust::access_check_with_sender(
      home, {.target = owner, .sender_node = peer, .surface = trust::surface::shell_link});
  if (verdict == trust::GateVerdict::refused) return {"Refused"};
  if (owner.empty()) return no_shell();
  if (request.action == "cmd") return serve_cmd(home, owner, request);
  if (request.action == "drive") return serve_drive(home, owner, request);
  if (request.action == "relink") return serve_relink(home, owner, request);
  return bad_request(fmt::format("unknown shell-link action {} (op {})",
                                 text::quote(request.action), request.op_id));
}

using Kind = ShellLinkSendOutcome::Kind;

Kind kind_of(Miss miss) {
  if (miss == Miss::ambiguous) return Kind::refused;
  return miss == Miss::failed ? Kind::failed : Kind::not_remote;
}

}  // namespace

dispatch::Server shell_link_server(const Home& home) {
  return [home](dispatch::InboundStream& stream) {
    return serve_request<ShellLinkRecord>(
        stream, [&](const Request& request) { return serve_link(home, stream.peer, request); });
  };
}

ShellLinkSendOutcome wan_shell_link(const Home& home, std::string_view owner,
                                    std::string_view shell_ref, std::string_view action,
                                    const std::vector<std::string>& args) {
  if (auto running = ipc::require_running(home); !running) {
    return {Kind::failed, running.error().text};
  }
  const auto found = resolve_owner(home, owner);
  if (!found) return {kind_of(found.error().kind), found.error().text};
  const std::string node = found->instance.node.str();
  auto link = reach_node(home, node, {.mint_op = true});
  if (!link) return {Kind::failed, link.error().text, node};
  const auto op = op_id_of(home, *link);
  if (!op) return {Kind::failed, op.error().text};

  const ShellLinkRecord request =
      Request{found->id.str(), std::string(shell_ref), std::string(action), args, op->text};
  const Question question{"a remote shell link", peer::encode_line(request),
                          ipc::Operation{op->number, ipc::Minter::cli}};
  const auto answer = ask<Reply, ShellLinkRecord>(link->broker, link->dialed.conn_id, question);
  if (!answer) return {Kind::failed, answer.error().text, node};
  if (answer->peer_silent) {
    return {Kind::failed,
            "the node accepted the request and never answered within the reply "
            "budget",
            node};
  }
  if (!answer->reply) return {Kind::no_reply, "", node};
  if (answer->reply->outcome == outcome::ok) {
    const bool left_online = answer->reply->detail == already_online;
    return {left_online ? Kind::already_online : Kind::linked, answer->reply->detail, node};
  }
  if (answer->reply->outcome == outcome::no_shell) return {Kind::no_shell, "", node};
  return {Kind::declined, answer->reply->detail, node};
}

}  // namespace kiv::remote
