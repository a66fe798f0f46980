// Fetching one asset of a release from the code-hosting service: through its `gh` tool, which
// brings its own login, or by a plain HTTPS download of a public release.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"
#include "core/adapter/repository.h"
#include "core/adapter/update_table.h"

namespace kiv::update {

enum class EffectiveTransport { Https, Gh };
std::string_view transport_name(EffectiveTransport transport);

// Automatic takes gh when `gh auth status` says it is logged in.
EffectiveTransport resolve_transport(adapter::Transport requested);

// A tag or an asset name reaches a URL and gh's command line: neither may pass for an option,
// and an asset is a plain file name.
Result<std::string> checked_tag(std::string_view tag);
Result<std::string> checked_asset(std::string_view asset);

// The body of a GET that ended in 2xx, or a text such as "HTTP 404 Not Found".
Result<std::string> https_get(const std::string& url);

// The repository's latest release, as its metadata describes it.
struct LatestRelease {
  std::string tag;  // As the service names it ("v1.4.0" or "1.4.0").
  // Per asset name, what tells one upload from the next under the same tag: the asset's digest
  // where the metadata has one, and always its id, size and time of upload. Empty when the
  // metadata says nothing of an asset.
  std::map<std::string, std::string, std::less<>> uploads;

  std::string upload_of(std::string_view asset) const;
};

// The service's JSON for a release.
Result<LatestRelease> read_latest_release(std::string_view metadata);
Result<LatestRelease> latest_release(const adapter::Repository& repository, EffectiveTransport via);

// The whole asset. The gh transport downloads into `dir`, which it creates and leaves.
Result<std::string> fetch_release_asset_bytes(const adapter::Repository& repository,
                                              const std::optional<std::string>& tag,
                                              const std::string& asset, EffectiveTransport via,
                                              const Path& dir);

}  // namespace kiv::update
