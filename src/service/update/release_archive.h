// Turns an adapter's release archive into an installed directory: extracted with the system tar
// into a stage beside the target, this build's platform picked out, and swapped in file by file.
#pragma once

#include <string>
#include <string_view>

#include "base/os/path.h"
#include "base/text/result.h"

namespace kiv::update {

enum class ExtractErrorKind { NoArtifactForPlatform, Tar, Io };
using ExtractError = ErrorOf<ExtractErrorKind>;
// "tar: exit Some(2)", "io: …", "NoArtifactForPlatform(x86_64-unknown-linux-gnu)".
std::string display(const ExtractError& error);

// The target must exist. An archive member that is not a file, a directory or a link within the
// stage is refused before anything moves, and set-id bits are cleared.
Result<void, ExtractError> extract_release_archive(const Path& archive, const Path& target);

// Only files whose content changed are rewritten; installed files the archive lacks stay.
Result<> apply_release_tree_swap(const Path& archive, const Path& install_dir);

// The same, done by the running daemon, which holds the adapter's services and restarts its
// sessions' translation programs around the swap. Waits for as long as the daemon takes.
Result<> apply_release_via_daemon(const Path& archive, const Path& install_dir,
                                  const std::string& adapter, std::string_view broker_socket);

}  // namespace kiv::update
