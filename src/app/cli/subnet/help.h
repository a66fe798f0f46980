// The paragraphs that --help adds for the verbs of `kiv subnet`.
#pragma once

#include <string_view>

namespace kiv::cli::subnet::help {

inline constexpr std::string_view status =
    "Never prints seeds, epochs, or pairing codes. Bare `kiv subnet` is the same view.";

inline constexpr std::string_view create =
    "This node becomes the sole seed-holder. Mints BOTH subnet keys — the member key (current "
    "6-digit code, `otpauth://` URI, terminal QR) and the admin key, whose provisioning material "
    "is shown HERE AND NOWHERE ELSE, EVER: scan it now or the subnet has no admin authority. Also "
    "states the subnet's control-surface mode — asked with no preselection unless "
    "`--open`/`--closed` says it outright. Gated behind OS elevation (the seed-reveal path).";

inline constexpr std::string_view show_code =
    "The re-provisioning surface: prints the same joining material as `create` — current code, "
    "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
    "authenticator app). With no name the node's sole subnet is used; if it holds several, the "
    "name is required (never guessed).";

inline constexpr std::string_view join =
    "Finds a member machine on this LAN, and through the DHT where daemon.json names "
    "`lookup_servers`, and runs the code-authenticated pairing ceremony against it. Prompts for "
    "the name and code when omitted (interactive terminals). "
    "Gated behind OS elevation — joining enrolls this whole machine.";

inline constexpr std::string_view leave =
    "Removes the subnet's seed, its trust rows, its serve-state, and its registry snapshot here. "
    "Gated behind OS elevation (membership exit destroys trust material). The remaining members "
    "still hold the old seed — rotate it there if this machine should not rejoin.";

inline constexpr std::string_view prune =
    "The cleanup verb for a machine that re-paired under a new identity or is gone for good: its "
    "stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous "
    "prefix, or a node label. Gated behind OS elevation (trust mutation).";

inline constexpr std::string_view revoke =
    "The real revocation (vs `prune`'s local cleanup): writes a PROPAGATING roster tombstone now "
    "— so every member drops the node within a roster round — then schedules one seed rotation at "
    "the close of a coalescing window (default 1h); further revokes in the window join the same "
    "rotation (one epoch bump). Benign offliners auto-heal across the rotation (re-seed grace); "
    "the revoked node is locked out and must re-pair. Each target is a pubkey hex, an unambiguous "
    "prefix, or a label. Gated behind OS elevation.";

inline constexpr std::string_view detach =
    "The membership (seed) stays on disk, but this node neither advertises into nor connects to "
    "the subnet — pairing responder, rendezvous meet, and registry gossip all skip it. Takes "
    "effect within one pump cadence; `kiv subnet attach` reverses it.";

inline constexpr std::string_view attach =
    "Advertising + connecting restart within one pump cadence.";

}  // namespace kiv::cli::subnet::help
