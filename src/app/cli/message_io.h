// How the messaging verbs take a message in and show one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/home/home.h"
#include "core/mail/relay.h"
#include "core/mail/wire.h"
#include "service/courier/send.h"

namespace kiv::cli {

// From now on, a database that keeps this process waiting some seconds for another's lock is named
// on standard error, so that a send held up that way does not sit silent.
void tell_of_lock_waits();

// All of standard input, which must be UTF-8.
Result<std::string> read_body();

// Writes a delivery's event lines to standard output. Unlike os::print it leaves the process
// running when that fails, so that a listener can first put the message back.
Result<> emit(const Home& home, const PerchName& recipient, const mail::Message& message);

// What a listener does with each message it takes: it emits it, records it as context given to the
// endpoint, and publishes it as MSG_IN. The home must outlive it.
mail::Deliver listener_step(const Home& home, const EndpointId& id);

// These write to standard error, and give the exit status.
int report_verdict(const courier::Verdict& verdict);
int report_invalid_id(std::string_view typed, const Error& why);

// The id as typed, or none after its INVALID_ID line.
std::optional<EndpointId> checked_id(std::string_view typed);

}  // namespace kiv::cli
