#include "app/cli/qr_code.h"

#include <qrcodegen/qrcodegen.hpp>

namespace kiv::cli {
namespace {

using qrcodegen::QrCode;

constexpr int quiet_zone = 4;

std::optional<QrCode> encode(const std::string& text) {
  constexpr int best_mask = -1;
  try {
    return QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                  QrCode::Ecc::MEDIUM, QrCode::MIN_VERSION, QrCode::MAX_VERSION,
                                  best_mask, /*boostEcl=*/false);
  } catch (const qrcodegen::data_too_long&) {
    return std::nullopt;
  }
}

const char* glyph(bool upper, bool lower) {
  if (upper) return lower ? "█" : "▀";
  return lower ? "▄" : " ";
}

}  // namespace

std::optional<std::string> qr_unicode(const std::string& text) {
  const std::optional<QrCode> code = encode(text);
  if (!code) return std::nullopt;

  // Modules outside the code read as light.
  const int end = code->getSize() + quiet_zone;
  std::string picture;
  for (int y = -quiet_zone; y < end; y += 2) {
    if (!picture.empty()) picture += '\n';
    for (int x = -quiet_zone; x < end; ++x) {
      picture += glyph(code->getModule(x, y), code->getModule(x, y + 1));
    }
  }
  return picture;
}

}  // namespace kiv::cli
