// A manifest's [update]: how an installed adapter is brought up to date, and removed.
#pragma once

#include <optional>
#include <string>

#include "base/toml/fwd.h"

namespace kiv::adapter {

enum class UpdateAvenue {
  delegated,   // The adapter's own updater runs.
  file_pull,   // Signed files are pulled from a repository.
  gh_release,  // An archive is fetched from the repository's latest release.
};

// How a release is fetched. `automatic` takes gh when it is installed and logged in.
enum class Transport { https, gh, automatic };

const toml::Names<UpdateAvenue>& shape_of(toml::For<UpdateAvenue>);
const toml::Names<Transport>& shape_of(toml::For<Transport>);

// [update.post]: runs after every update, also one that found nothing new.
struct UpdatePost {
  std::string command;
  bool self_verifies = false;  // Only an attestation.

  bool operator==(const UpdatePost&) const = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::delegated;
  std::optional<std::string> command;      // For `delegated`.
  std::optional<std::string> repo;         // For the other two.
  std::optional<std::string> path_regex;   // For `file_pull`.
  std::optional<std::string> asset;        // For `gh_release`.
  std::optional<std::string> signing_key;  // The author's Ed25519 key in hex, checked when used.
  bool self_verifies = false;              // Without it a delegated update is skipped.
  std::optional<std::string> uninstall;
  std::optional<std::string> message;  // Markdown, shown once an update has been applied.
  std::optional<UpdatePost> post;
  Transport transport = Transport::automatic;

  bool operator==(const Update&) const = default;
};

}  // namespace kiv::adapter
