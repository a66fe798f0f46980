// Hands a message to an endpoint on this node: live to its listener, or else into its spool. Who
// may send is for the caller to ask, at the access gate. Any thread may call these.
//
// The only failure is that of the spool, and then the message has gone nowhere.
#pragma once

#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/home/spool.h"

namespace kiv::mail {

enum class SendOutcome { delivered, spooled, no_perch, empty };

// All three are false for a name that breaks the id rule.

// It has its ready marker, and is alive.
bool is_online(const Home& home, const PerchName& id);
// It has a status record.
bool perch_exists(const Home& home, const PerchName& id);
// Either: a message has somewhere to go.
bool is_reachable(const Home& home, const PerchName& id);

// What may enter of a sender's text: trimmed, and without the attributes that only a receiver adds.
std::string prepare_body(std::string_view body);

// These two take the body as it stands.

// Whether the endpoint's listener took the message: it read the frame and closed the connection.
bool deliver_tcp(const Home& home, const PerchName& to, std::string_view from,
                 std::string_view body);
// Delivered or spooled, without asking whether there is such an endpoint.
Result<SendOutcome> deliver(const Home& home, const PerchName& to, std::string_view from,
                            std::string_view body, const home::SpoolOptions& options = {});

// These three prepare the body, and make no perch. An active_only message never goes live.

Result<SendOutcome> send_windowed(const Home& home, const PerchName& to, std::string_view from,
                                  std::string_view body, const home::SpoolOptions& options);
Result<SendOutcome> send(const Home& home, const PerchName& to, std::string_view from,
                         std::string_view body);
// As active_only, and only to an endpoint that has a status record.
Result<SendOutcome> send_deferred(const Home& home, const PerchName& to, std::string_view from,
                                  std::string_view body);

}  // namespace kiv::mail
