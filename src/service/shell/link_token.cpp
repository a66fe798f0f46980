#include "service/shell/link_token.h"

#include "base/crypto/hash.h"
#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/encoding.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/utf8.h"
#include "core/home/shell_records.h"

namespace kiv::shell {
namespace {

constexpr mode_t secret_mode = 0600;

Path token_file(const home::Perch& shell) { return shell.dir() / "link.token"; }
Path retired_file(const home::Perch& shell) { return shell.dir() / "link.token.retired"; }

Path index_dir(const Home& home) { return home.fenery_dir() / ".shell-links"; }

// Named by a hash of the token that no key is derived from, so the index gives nothing away.
Path index_entry(const Home& home, std::string_view token) {
  return index_dir(home) / crypto::sha256_hex(fmt::format("kiv shell link index\n{}", token));
}

std::optional<std::string> read_token_file(const Path& file) {
  const auto text = os::read_file_if_present(file);
  if (!text || !*text || !text::is_valid_utf8(**text)) return std::nullopt;
  const std::string_view token = text::trim(**text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<> write_secret(const Path& file, std::string_view token) {
  return os::atomic_write(file, token, {.mode = secret_mode});
}

void forget_index(const Home& home, const std::optional<std::string>& token) {
  if (token) std::ignore = os::remove_file_if_present(index_entry(home, *token));
}

std::optional<ShellRef> read_index(const Home& home, std::string_view token) {
  const auto text = os::read_file_if_present(index_entry(home, token));
  if (!text || !*text) return std::nullopt;
  const auto halves = text::split_once(**text, "\n");
  if (!halves) return std::nullopt;
  auto owner_name = PerchName::parse(halves->before);
  auto shell_name = PerchName::parse(halves->after);
  if (!owner_name || !shell_name) return std::nullopt;
  return ShellRef{*std::move(owner_name), *std::move(shell_name)};
}

}  // namespace

bool same_token(std::string_view held, std::string_view presented) {
  return held.size() == presented.size() && crypto::constant_time_equal(held, presented);
}

std::string mint_link_token() { return text::hex_encode(crypto::random_bytes<32>()); }

std::optional<std::string> read_link_token(const home::Perch& shell) {
  return read_token_file(token_file(shell));
}

std::optional<std::string> read_retired_link_token(const home::Perch& shell) {
  return read_token_file(retired_file(shell));
}

LinkKey link_key(std::string_view token) { return crypto::sha256(token); }

std::string frame_mac(const LinkKey& key, std::string_view frame) {
  return text::hex_encode(crypto::hmac_sha256(key, frame));
}

bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac) {
  const auto computed = crypto::hmac_sha256(key, frame);
  if (mac.size() % 2 != 0) return false;
  const auto presented = text::hex_decode_array<32>(mac);
  return presented && crypto::constant_time_equal(*presented, computed);
}

Result<Rotation> rotate_link_token(const Home& home, const ShellRef& shell) {
  const home::Perch perch = shell.perch(home);
  Rotation rotation{mint_link_token(), read_link_token(perch)};
  KIV_TRY(os::create_directories(perch.dir()));
  if (rotation.previous) KIV_TRY(write_secret(retired_file(perch), *rotation.previous));
  const std::string entry = fmt::format("{}\n{}", shell.owner.str(), shell.shell.str());
  KIV_TRY(os::atomic_write(index_entry(home, rotation.token), entry,
                           {.mode = secret_mode, .create_parents = true}));
  KIV_TRY(write_secret(token_file(perch), rotation.token));
  forget_index(home, rotation.previous);
  return rotation;
}

void retire_link_token(const Home& home, const ShellRef& shell) {
  const home::Perch perch = shell.perch(home);
  forget_index(home, read_link_token(perch));
  std::ignore = os::remove_file_if_present(retired_file(perch));
  std::ignore = os::rename(token_file(perch), retired_file(perch));
}

std::optional<ShellRef> find_shell_by_token(const Home& home, std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto found = read_index(home, token);
  if (!found) return std::nullopt;
  const auto held = read_link_token(found->perch(home));
  if (!held || !same_token(*held, token)) return std::nullopt;
  return found;
}

std::optional<ShellRef> bind_shell_by_token(const Home& home, std::string_view token) {
  auto found = find_shell_by_token(home, token);
  if (!found) return std::nullopt;
  const home::Perch perch = found->perch(home);
  auto info = home::read_shell_info(perch);
  if (!info) return std::nullopt;
  info->status = home::shell_online;
  if (!home::write_shell_info(perch, *info)) return std::nullopt;
  return found;
}

}  // namespace kiv::shell
