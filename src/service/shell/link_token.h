// The link token of a shell instance: the secret that everything sent to the shell, and everything
// the shell presents back, is bound to. It lies in the instance's directory as `link.token`, and
// the one before it as `link.token.retired`, both readable by this user alone.
//
// A token is found again through a small index under the perch root, so that no lookup reads every
// shell's files. The index names the instance; the instance's own `link.token` is what decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/text/bytes.h"
#include "base/text/result.h"
#include "core/home/perch.h"

namespace kiv::shell {

using LinkKey = ByteArray<32>;

// 64 lower-case hexadecimal digits of fresh random bytes.
std::string mint_link_token();

// Trimmed; none when the file is absent, unreadable, not UTF-8 or blank.
std::optional<std::string> read_link_token(const home::Perch& shell);
std::optional<std::string> read_retired_link_token(const home::Perch& shell);

// SHA-256 of the token's text.
LinkKey link_key(std::string_view token);
// HMAC-SHA-256 of the frame under the key, in lower-case hexadecimal.
std::string frame_mac(const LinkKey& key, std::string_view frame);
// Either case of hexadecimal is taken; anything but 32 bytes of it is false. Constant time.
bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac);

// Whether a presented token is the one held, in a time that does not depend on where they differ.
bool same_token(std::string_view held, std::string_view presented);

struct ShellRef {
  PerchName owner;
  PerchName shell;

  home::Perch perch(const Home& home) const { return home::Perch::of_shell(home, owner, shell); }

  bool operator==(const ShellRef&) const = default;
};

struct Rotation {
  std::string token;
  std::optional<std::string> previous;  // Now the retired one.
};

// Puts a new token in force: the current one becomes the retired one, replacing it.
Result<Rotation> rotate_link_token(const Home& home, const ShellRef& shell);
// After a close: the current token becomes the retired one, and nothing finds the instance by it.
void retire_link_token(const Home& home, const ShellRef& shell);

// The instance whose current token this is. The empty token finds nothing.
std::optional<ShellRef> find_shell_by_token(const Home& home, std::string_view token);
// The same, and marks the instance online. None when its record cannot be read or written.
std::optional<ShellRef> bind_shell_by_token(const Home& home, std::string_view token);

}  // namespace kiv::shell
