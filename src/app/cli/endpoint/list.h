// `kiv endpoint list`, which a bare `kiv endpoint` runs too.
#pragma once

#include "app/cli/family.h"
#include "app/endpoint/listing.h"
#include "base/json/fwd.h"
#include "core/protocol/endpoint_type.h"

namespace kiv::cli {

Command endpoint_list_command();
int cmd_endpoint_bare(const Invocation& call);

// Where an adapter hosts a listed endpoint, and what went wrong there.
struct ListingHostFacts {
  std::optional<std::string> host_error;
  std::optional<std::string> drop_dir;
};

// The caller's own endpoint in a listing. What its record would tell is null when it has none.
// Defined before the document, which holds it as an optional: inside the document's definition
// its default member initialisers would not yet count, and clang would find it not
// default-constructible.
struct ListingSelf {
  std::string id;
  std::optional<std::string> status;
  std::optional<bool> ready;
  std::optional<bool> alive;
  bool unbound = false;
  std::optional<std::string> description;
  std::optional<std::string> psyche_host_error;
  std::optional<std::string> psyche_role_absent;
  std::optional<std::string> translation_fault;
  ListingHostFacts host;
};

// Of a local endpoint: how many messages wait, and for what. Only a line that a person has begun in
// its session is told of ("persons_line"). Defined before the document for the reason above.
struct ListingWaiting {
  std::uint64_t messages = 0;
  std::string reason = "persons_line";
};

// The document of `--json`. A field that only some rows have is left out where it is not.
struct ListingDocument {
  using HostFacts = ListingHostFacts;
  using Self = ListingSelf;
  struct Remote {
    std::string id;
    std::string node;
    std::optional<std::string> node_label;
    peer::Status status = peer::Status::offline;
    std::optional<std::string> resources;
    std::optional<protocol::EndpointType> endpoint_type;
    std::optional<std::string> project;
  };
  struct Subnet {
    std::string name;
    std::vector<Remote> endpoints;
  };
  struct Local {
    home::PerchEntry entry;
    std::optional<std::string> project;
    std::optional<std::string> activity;
    std::optional<ListingWaiting> waiting;
    HostFacts host;
  };
  struct Unlisted {
    std::string id;
    std::optional<std::string> node;
    std::string provenance;
    std::string state;
    std::string evidence;
    std::optional<peer::Presence> presence;
  };

  std::optional<Self> self;
  std::vector<Subnet> subnets;
  std::vector<Local> local;
  std::vector<Unlisted> unlisted;
};

const json::Shape<ListingWaiting>& shape_of(json::For<ListingWaiting>);
const json::Shape<ListingDocument::HostFacts>& shape_of(json::For<ListingDocument::HostFacts>);
const json::Shape<ListingDocument::Self>& shape_of(json::For<ListingDocument::Self>);
const json::Shape<ListingDocument::Remote>& shape_of(json::For<ListingDocument::Remote>);
const json::Shape<ListingDocument::Subnet>& shape_of(json::For<ListingDocument::Subnet>);
const json::Shape<ListingDocument::Local>& shape_of(json::For<ListingDocument::Local>);
const json::Shape<ListingDocument::Unlisted>& shape_of(json::For<ListingDocument::Unlisted>);
const json::Shape<ListingDocument>& shape_of(json::For<ListingDocument>);

ListingDocument listing_json(const Home& home, const endpoint::Listing& listing,
                             const std::optional<std::string>& caller);

}  // namespace kiv::cli
