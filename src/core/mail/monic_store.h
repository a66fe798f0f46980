// Changing an endpoint's monics. Each change is committed on the endpoint's context branch at once,
// so its notes go wherever that branch goes. When the commit fails, the file stays as written.
//
// A monic id that breaks the rule for endpoint ids fails with invalid_input, before any file is
// touched. All but `clone_monics` give the endpoint a worktree if it has none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context_store.h"
#include "core/mail/monic.h"

namespace kiv::mail {

// By name, the damaged ones too.
Result<std::vector<MonicEntry>> list_monics(const context::ContextStore& store,
                                            const EndpointId& endpoint);

// None when the record is absent or damaged; `record_present` tells which.
Result<std::optional<Monic>> get_monic(const context::ContextStore& store,
                                       const EndpointId& endpoint, std::string_view id);
Result<bool> record_present(const context::ContextStore& store, const EndpointId& endpoint,
                            std::string_view id);

// Adds the monic, or replaces the one of its id.
Result<> set_monic(const context::ContextStore& store, const EndpointId& endpoint,
                   const Monic& monic);

// What became of a monic written with `write_monic`.
struct MonicWrite {
  enum class Kind {
    written,
    unsaved,          // It passed the checks and could not be written: see `error`.
    held,             // Adding: the endpoint holds a monic of that id, whose text is `held_text`.
    held_unreadable,  // Adding: it holds a damaged record of that id, which is left as it is.
    absent,           // Updating: it holds nothing of that id.
  };
  Kind kind = Kind::written;
  bool replaced_unreadable = false;  // Updating replaced, or tried to replace, a damaged record.
  std::string held_text;
  std::optional<Error> error;
};

// Adds a monic of a new id, or replaces one that the endpoint holds, the damaged ones too: a
// slip cannot change a note unasked. Fails when what it holds cannot be read.
Result<MonicWrite> write_monic(const context::ContextStore& store, const EndpointId& endpoint,
                               const Monic& monic, bool adding);
// False when there was none.
Result<bool> remove_monic(const context::ContextStore& store, const EndpointId& endpoint,
                          std::string_view id);

struct CloneOptions {
  std::optional<std::string> only;  // One monic's id.
  bool overwrite = false;
};

struct ClonedMonic {
  std::string id;
  bool kept = false;  // The destination held this id already, and kept its own record.

  bool operator==(const ClonedMonic&) const = default;
};

// Copies what `from` has committed, with "clone" for its origin. The list is in order of id.
Result<std::vector<ClonedMonic>> clone_monics(const context::ContextStore& store,
                                              const EndpointId& from, const EndpointId& to,
                                              const CloneOptions& options = {});

struct Imparted {
  // The note that the owner held about the knocker already. None when the new one was written.
  std::optional<std::string> kept_text;
};

// Gives the owner the note that came with a knock. One that it holds outranks it.
Result<Imparted> impart_knock_monic(const context::ContextStore& store, const EndpointId& owner,
                                    std::string_view knocker, std::string_view text,
                                    std::uint64_t set_ms);

}  // namespace kiv::mail
