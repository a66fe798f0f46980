// The box over the top of the session's screen in which its controller approves a seal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/home/home.h"
#include "core/peer/seal_ceremony.h"
#include "core/trust/authenticator.h"
#include "link/terminal/geometry.h"

namespace kiv::attach {

// The text to approve, cut into rows of at most `width` columns. All of it can be seen, and it can
// do nothing to the terminal: its control characters are escaped.
std::vector<std::string> ceremony_display_rows(std::string_view content, std::uint16_t width);

// What the ceremony asks this node's authenticator to sign, if anything.
std::optional<std::string> fido2_offer_stands(const Home& home, const peer::SealCeremony& ceremony);

// It neither writes nor sends.
class CeremonyOverlay {
 public:
  // `content` is the ceremony's, decoded.
  CeremonyOverlay(peer::SealCeremony ceremony, std::string content);

  std::uint64_t ceremony_id() const { return ceremony_.ceremony_id; }

  // Both leave the cursor where it was.
  std::string paint_bytes(terminal::Size size) const;
  std::string clear_bytes(terminal::Size size) const;

  // Takes what was typed in one go. Gives the answer, once there is one: a cancel if it has no
  // code.
  std::optional<peer::SealCeremonyCode> take_keys(std::string_view chunk);
  // The answer, unless the authenticator declines.
  std::optional<peer::SealCeremonyCode> sign(std::string_view payload);
  void note_refusal(std::string detail);

 private:
  std::optional<peer::SealCeremonyCode> type(std::string_view chunk);
  void enroll();
  std::string title() const;
  std::string code_field() const;

  peer::SealCeremony ceremony_;
  std::string content_;
  std::string code_;
  std::string status_;
  std::optional<trust::AuthenticatorKey> enrollment_;
  std::size_t scroll_ = 0;  // May lie beyond the end.
};

}  // namespace kiv::attach
