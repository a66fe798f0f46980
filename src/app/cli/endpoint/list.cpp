/*
 * Prints the endpoint listing, either as text for a reader or as one JSON document. The bare
 * command and the full one both end in list_endpoints, which loads the subnets, refuses an unknown
 * subnet filter, detects the caller and hands all this to one of two printers. Each printer
 * gathers the Listing itself and then renders it, with a RosterWait around each of the two steps.
 * The exit status comes from a separate check of the stores, made once the output is out.
 */
#include "app/cli/endpoint/list.h"

#include "app/cli/listed_stores.h"
#include "app/endpoint/self_pin.h"
#include "base/cmdline/markup.h"
#include "core/home/caller.h"
#include "core/home/roster_wait.h"
#include "core/peer/node_names.h"
#include "core/trust/access_store.h"
#include "core/trust/contacts.h"
#include "core/trust/knock_store.h"
#include "core/trust/subnet_store.h"
#include "core/trust/visibility.h"
#include "link/ipc/broker_client.h"

namespace kiv::cli {
namespace {

using endpoint::Listing;
using endpoint::ListScope;
using endpoint::TableStyle;
using home::RosterWait;

constexpr std::string_view list_details =
    "Every member subnet's endpoints grouped by subnet, with this session's own endpoint pinned at "
    "the top, AND this node's local perches merged in (so a just-online endpoint not yet "
    "advertised still shows — `kiv whoami` is a thin alias and must see its own perch). `--subnet` "
    "filters the subnet view to one subnet; `--detail` adds each endpoint's description blurb (the "
    "resource-registry yellow-pages projection).";

void print_view(const Home& home, const trust::SubnetStore& subnets, const ListScope& scope,
                const TableStyle& style) {
  // Before the rest, which may have to wait for other nodes.
  if (scope.caller) {
    // With no caller detected there is no pin, and the output begins with the listing itself.
    const endpoint::SelfView self = endpoint::view_self(home, *scope.caller);
    os::println("{}", endpoint::render_self_pin(endpoint::self_pin(home, self)));
  }
  RosterWait reading("roster.read_model", "none");
  const Listing listing = endpoint::gather_listing(home, subnets, scope);
  reading.finish("outcome=returned local_rows={} remote_groups={} nested_rows={}",
                 listing.local.size(), count_remote_nodes(listing), listing.nested.size());

  RosterWait rendering("roster.render", "none");
  os::print("{}", render_listing(listing, peer::node_ident_display(home), style));
  rendering.finish("outcome=returned producer=print_returned");
}

void print_document(const Home& home, const trust::SubnetStore& subnets, const ListScope& scope) {
  RosterWait reading("roster.read_model", "none");
  // Nothing is printed ahead of the gathering here, unlike in the text view: the caller is a
  // member of the same document, so listing_json receives it below.
  const Listing listing = endpoint::gather_listing(home, subnets, scope);
  reading.finish("outcome=returned local_rows={} subnet_groups={}", listing.local.size(),
                 listing.subnets.size());

  RosterWait rendering("roster.render", "none");
  const int status = print_json(listing_json(home, listing, scope.caller));
  rendering.finish("outcome=returned rc={} producer=print_returned", status);
}

// The stores whose rows the listing shows: the subnets, what is hidden from it, and the endpoints
// that no registry lists but this node's rules, contacts and knocks name.
ListedStores checked_stores(const Home& home) {
  ListedStores listed;
  listed.check<trust::SubnetStore>(home);
  listed.check<trust::VisibilityStore>(home);
  listed.check(trust::ContactLedger::path(home), trust::ContactLedger::load_checked(home));
  listed.check(trust::KnockStore::path(home), trust::KnockStore::load_checked(home));
  // The access store is peeked at, not loaded through a checked call, so its failure has to be
  // built by hand from the degraded text. A store that is no husk adds nothing to the list.
  if (const auto access = trust::AccessStore::peek(home); access.is_husk()) {
    listed.check(trust::access_file(home), Result<>(fail("{}", access.degraded->text())));
  }
  return listed;
}

// Scope and style are taken by value because the caller and the colour are filled in here.
int list_endpoints(const Invocation& call, ListScope scope, TableStyle style) {
  // Declared before the RosterWait objects, so it is destroyed after them and covers the whole
  // run.
  const home::RosterTraceScope tracing(ipc::pump_trace_from_env() == ipc::PumpTrace::trace);
  RosterWait whole("endpoint_list", "none");

  RosterWait loading("roster.subnets", "none");
  loading.progress("json={} show_all={} producer=loading_subnets", call.json(), style.show_all);
  const auto subnets = trust::SubnetStore::load(call.home());
  loading.finish("outcome=returned rows={}", subnets.subnets.size());
  // The filter is tested before any output. If no subnet is called "lab2", `--subnet lab2` prints
  // no listing and ends with NO_SUCH_SUBNET:lab2.
  if (scope.subnet && subnets.find(*scope.subnet) == nullptr) {
    whole.finish("outcome=refused rc=2 producer=subnet_not_found");
    return misused("NO_SUCH_SUBNET:{}", *scope.subnet);
  }

  // Must be set before either printer runs, since both read scope.caller.
  scope.caller = home::detect_self_id(call.home());
  style.color = cmdline::stdout_color();
  if (call.json()) {
    print_document(call.home(), subnets, scope);
  } else {
    print_view(call.home(), subnets, scope, style);
  }
  const int status = checked_stores(call.home()).status();
  whole.finish("outcome=returned rc={}", status);
  return status;
}

// Without `--subnet` the optional stays empty and the check for an unknown subnet is passed over.
// `--subnet lab --detail` gives a scope of "lab" without workers, and a style with detail but
// without show_all.
int cmd_endpoint_list(const Invocation& call) {
  return list_endpoints(call,
                        {.subnet = std::optional<std::string>(call.optional_text("--subnet")),
                         .workers = call.has("--workers")},
                        {.detail = call.has("--detail"), .show_all = call.has("--show-all")});
}

}  // namespace

// Takes the default scope and style and reads no listing options, but still honours JSON output,
// because list_endpoints asks the call for that itself.
int cmd_endpoint_bare(const Invocation& call) { return list_endpoints(call, {}, {}); }

// The option names must stay the same strings that cmd_endpoint_list asks the call for.
Command endpoint_list_command() {
  return Command("list", "Merged endpoint listing (the bare `kiv endpoint` view)")
      .details(list_details)
      .option("--subnet", "Limit the subnet view to one subnet")
      .flag("--detail", "Add each endpoint's description blurb to the rows")
      .flag("--show-all", "Also show suspended (resting) endpoints, which are hidden by default")
      .flag("--workers",
            "Also show worker perches, which are hidden by default (they are process-local "
            "machinery under a parent agent, not standalone endpoints)")
      .runs(cmd_endpoint_list);
}

}  // namespace kiv::cli
