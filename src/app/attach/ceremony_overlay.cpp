/*
 * Draws the approval box as terminal bytes and turns typed chunks into an answer for the ceremony.
 * The painting methods derive the layout afresh from the terminal size, the content and scroll_,
 * and change no state. Input goes through take_keys, which handles scrolling and enrollment and
 * leaves the rest to type. The status row carries the outcome of enrolling, signing or a refusal
 * into the next paint.
 */
#include "app/attach/ceremony_overlay.h"

#include <algorithm>
#include <utility>

#include "app/attach/code_prompt.h"
#include "base/text/encoding.h"
#include "base/text/quote.h"
#include "base/text/split.h"
#include "base/text/trim.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "core/trust/gate.h"

namespace kiv::attach {
namespace {

// The title above the content; the scroll hint, the code and the status below it.
constexpr int frame_rows = 4;

// The box takes half the screen, less its frame: 24 rows leave 8 for content. With 9 rows the sum
// is 0, and one row is shown all the same.
std::size_t window_of(terminal::Size size) { return std::max(size.rows / 2 - frame_rows, 1); }

std::string highlighted(std::string_view text) {
  return fmt::format("\x1b[7;36m{}\x1b[0m", text::escape_controls(text));
}

// From the top of the screen down.
std::string emit_rows(const std::vector<std::string>& rows) {
  // ESC 7 saves the cursor and ESC 8 restores it. Each row is addressed absolutely and erased
  // before it is written, so an empty string blanks its row.
  std::string out = "\0337";
  for (std::size_t index = 0; index < rows.size(); ++index) {
    out += fmt::format("\x1b[{};1H\x1b[2K{}", index + 1, rows[index]);
  }
  return out + "\0338";
}

}  // namespace

// By columns, since what wrapped round would be erased with the next row.
std::vector<std::string> ceremony_display_rows(std::string_view content, std::uint16_t width) {
  std::vector<std::string> rows;
  for (const std::string_view line : text::split(content, "\n")) {
    const std::string shown = text::escape_controls(text::trim_end(line, "\r"));
    rows.emplace_back();
    int used = 0;
    for (const char32_t c : text::Scalars(shown)) {
      // At width 10, five two-column characters fill a row and the sixth starts another. The test
      // for zero keeps a character wider than the whole row from leaving an empty row before it.
      if (used != 0 && used + text::width(c) > width) {
        rows.emplace_back();
        used = 0;
      }
      text::append_utf8(rows.back(), c);
      used += text::width(c);
    }
  }
  return rows;
}

// Gives the decoded payload only if the ceremony names a node and a payload, the name is this
// node's short form, and the base64 decodes. Any other case gives none.
std::optional<std::string> fido2_offer_stands(const Home& home,
                                              const peer::SealCeremony& ceremony) {
  if (!ceremony.fido2_node || !ceremony.payload_to_sign_b64) return std::nullopt;
  const auto own = trust::local_node_hex(home);
  if (!own || own->short_form() != *ceremony.fido2_node) return std::nullopt;
  auto payload = text::base64_decode(*ceremony.payload_to_sign_b64);
  return payload ? std::optional(*std::move(payload)) : std::nullopt;
}

CeremonyOverlay::CeremonyOverlay(peer::SealCeremony ceremony, std::string content)
    : ceremony_(std::move(ceremony)), content_(std::move(content)) {}

std::string CeremonyOverlay::paint_bytes(terminal::Size size) const {
  const std::vector<std::string> content = ceremony_display_rows(content_, size.cols);
  const std::size_t shown = std::min(window_of(size), content.size());
  const std::size_t hidden = content.size() - shown;
  // The scroll position is clamped here and not when the key is pressed, since the limit depends
  // on the size: 30 rows with 8 shown allow at most 22 above.
  const std::size_t above = std::min(scroll_, hidden);

  std::vector<std::string> rows{highlighted(title())};
  for (std::size_t index = above; index < above + shown; ++index) rows.push_back(content[index]);
  const std::string hint = fmt::format(" {} row(s) above · {} below — scroll with the arrow keys ",
                                       above, hidden - above);
  // The hint's row is added even when blank, so that the box is always the shown content plus
  // frame_rows, which is the height clear_bytes erases.
  rows.push_back(hidden == 0 ? "" : highlighted(hint));
  rows.push_back(highlighted(code_field()));
  rows.push_back(text::escape_controls(status_));
  return emit_rows(rows);
}

// Needs the size that was last painted with, as another size can give another number of rows.
std::string CeremonyOverlay::clear_bytes(terminal::Size size) const {
  const std::size_t shown =
      std::min(window_of(size), ceremony_display_rows(content_, size.cols).size());
  return emit_rows(std::vector<std::string>(shown + frame_rows));
}

std::string CeremonyOverlay::title() const {
  const auto& destination = ceremony_.destination;
  return fmt::format(" seal ceremony — sealing for subnet '{}'{} — Enter submits, Esc cancels ",
                     ceremony_.subnet, destination ? fmt::format(" to '{}'", *destination) : "");
}

std::string CeremonyOverlay::code_field() const {
  return fmt::format(" code: {}▌{} ", code_,
                     enrollment_              ? " · enrolling this node's authenticator on submit"
                     : ceremony_.offer_enroll ? " · E = enroll authenticator + submit"
                                              : "");
}

std::optional<peer::SealCeremonyCode> CeremonyOverlay::take_keys(std::string_view chunk) {
  // A longer chunk that starts with ESC is one key sequence. It ends here, so the digits inside it
  // never reach the code; a lone ESC goes on to type and cancels.
  if (chunk.size() > 1 && chunk.starts_with('\x1b')) {
    const auto key = terminal::decode_key(chunk).code;
    if (key == terminal::Key::Code::up && scroll_ > 0) --scroll_;
    if (key == terminal::Key::Code::down) ++scroll_;
    return std::nullopt;
  }
  // Counts only when the letter is the whole chunk. It is passed on to type as well, where a
  // letter leaves the code as it is.
  if ((chunk == "E" || chunk == "e") && ceremony_.offer_enroll && !enrollment_) enroll();
  return type(chunk);
}

// Feeds the bytes one at a time to fold_code_key and stops at the first submit or cancel; whatever
// follows in the chunk is dropped.
std::optional<peer::SealCeremonyCode> CeremonyOverlay::type(std::string_view chunk) {
  for (const char& byte : chunk) {
    if (byte == '\x1b' && chunk.size() > 1) continue;  // It starts a sequence, and is not Esc.
    const FoldResult result = fold_code_key(code_, terminal::decode_key({&byte, 1}));
    if (result == FoldResult::editing) continue;

    peer::SealCeremonyCode answer{ceremony_id()};
    if (result == FoldResult::cancel) return answer;
    // Taking the code out leaves the field empty for another attempt. A cancel returned above
    // without setting a code.
    answer.code = std::exchange(code_, {});
    if (enrollment_) {
      answer.enroll_pubkey_hex = enrollment_->pubkey_hex;
      answer.enroll_backend_kind = enrollment_->backend_kind;
    }
    return answer;
  }
  return std::nullopt;
}

void CeremonyOverlay::enroll() {
  auto key = trust::ensure_keypair();
  status_ = key ? "authenticator keypair ready — enter the TOTP code to enroll and seal."
                : key.error().text;
  // Moved only after the status has been set from it. On failure enrollment_ stays empty, so E can
  // be pressed again.
  if (key) enrollment_ = *std::move(key);
}

// The answer carries a signature in place of a code. If signing fails there is no answer, and the
// box goes on accepting a typed code.
std::optional<peer::SealCeremonyCode> CeremonyOverlay::sign(std::string_view payload) {
  const auto signature = trust::sign_payload(payload);
  if (!signature) {
    status_ = "authenticator declined — enter the TOTP code instead.";
    return std::nullopt;
  }
  status_ = "signed via platform authenticator — awaiting the daemon's verdict…";
  return peer::SealCeremonyCode{.ceremony_id = ceremony_id(),
                                .signature_hex = text::hex_encode(*signature)};
}

// Clears the code but keeps enrollment_, so the next code submitted still carries the new key.
void CeremonyOverlay::note_refusal(std::string detail) {
  status_ = std::move(detail);
  code_.clear();
}

}  // namespace kiv::attach
