// The stream between an attach client and the node that hosts the session. The client opens with a
// Request; a refusal is a stream that ends before any seat is granted, with at most a Notice or a
// Controlled that says why. Each end ignores the kinds that are its own to send, and a line that
// it cannot read: a client of an older release takes a Controlled for a refusal that says nothing.
//
// Bytes stay in base64 here. The server passes output on as the broker encoded it, and bad base64
// must end the attachment, where a line that does not read would only be dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/fwd.h"
#include "core/peer/attach_intent.h"
#include "core/peer/client_policy.h"
#include "core/peer/input_paths.h"
#include "core/peer/one_of.h"
#include "core/peer/seal_ceremony.h"

namespace kiv::peer {

struct AttachKinds {
  // From the client.

  struct Request {
    std::uint64_t session_id = 0;
    std::uint64_t from_seq = 0;  // 0 leaves the start to the server.
    AttachIntent intent = AttachIntent::control;
    std::optional<std::string> endpoint_id;  // Unless empty, it counts in place of `session_id`.
    std::uint64_t gen = 0;                   // When the request was made, in Unix milliseconds.
    std::optional<std::string> code;         // Admits an engine-room bring-up.
    bool seal_ceremony = false;              // The client can show one.
    std::optional<AttachClientIdentity> client;
  };
  struct Input {
    std::string data_b64;
    std::uint64_t op_id = 0;  // Each is applied at most once.
  };
  struct Resize {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
  };
  struct InputPathsReply {
    InputPathReply reply;
  };
  using SealCeremonyCode = peer::SealCeremonyCode;

  // From the server.

  struct Output {
    std::uint64_t seq = 0;
    std::string data_b64;
  };
  struct Size {
    std::uint16_t rows = 0;
    std::uint16_t cols = 0;
  };
  struct Notice {
    std::string text;
  };
  // Sent once to a client that named itself, even when there are none.
  struct ClientPolicy {
    std::vector<AttachClientPolicy> policies;
  };
  struct InputPaths {
    InputPathRequest request;
  };
  using SealCeremony = peer::SealCeremony;
  using SealCeremonyResult = peer::SealCeremonyResult;
  // Nothing follows either of these two.
  struct Exit {
    std::optional<std::int32_t> code;
  };
  struct Displaced {
    std::string by;
  };
  // Control was asked for, and another holds it: `by` names the node of the one who does, as
  // Displaced does.
  struct Controlled {
    std::string by;
  };

  using Variant = std::variant<Request, Output, Input, InputPaths, InputPathsReply, Resize, Size,
                               Exit, Notice, ClientPolicy, Displaced, SealCeremony,
                               SealCeremonyCode, SealCeremonyResult, Controlled>;
};
using AttachRecord = OneOf<AttachKinds>;

const json::Tagged<AttachRecord>& shape_of(json::For<AttachRecord>);

}  // namespace kiv::peer
