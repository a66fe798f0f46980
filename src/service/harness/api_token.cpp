#include "service/harness/api_token.h"

#include <utility>

#include "base/crypto/random.h"
#include "base/os/atomic_write.h"
#include "base/os/file.h"
#include "base/text/trim.h"
#include "core/home/perch.h"

namespace kiv::harness {
namespace {

constexpr std::size_t token_bytes = 32;

Path token_file_at(const home::Perch& perch) { return perch.dir() / "api.token"; }

}  // namespace

std::optional<std::string> read_token(const home::Perch& perch) {
  const auto stored = os::read_text_file(token_file_at(perch));
  if (!stored || text::is_blank(*stored)) return std::nullopt;
  return std::string(text::trim(*stored));
}

Result<std::string> read_or_mint_token(const home::Perch& perch) {
  if (auto stored = read_token(perch)) return *std::move(stored);
  std::string token = crypto::random_hex(token_bytes);
  KIV_TRY(os::atomic_write(token_file_at(perch), token, {.mode = 0600}));
  return token;
}

}  // namespace kiv::harness
