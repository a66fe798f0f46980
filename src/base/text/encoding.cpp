/*
 * Turns bytes into hex, base32 or base64 and back through one pair of templates, encode and
 * decode, which take the Alphabet at compile time. Both work group by group and copy the remainder
 * into a filled-up buffer, so that the same group routine handles it, and then cut the output to
 * its real length. Decoding gathers validity over the groups and looks for the offending symbol
 * after a failure. Padding belongs to base64 alone, whose public functions add or check it around
 * the shared code.
 */
#include "base/text/encoding.h"

#include <algorithm>
#include <bit>
#include <numeric>

#include "base/text/ascii.h"
#include "base/text/trim.h"

namespace kiv::text {
namespace {

// The three encodings differ only in their symbols. Each works in groups: the fewest bytes that
// fill a whole number of symbols.
struct Alphabet {
  // All bits are set, so one unknown symbol turns `seen` in decode_group into 0xff. Real values
  // are at most 63 and can never combine to that.
  static constexpr std::uint8_t no_symbol = 0xff;

  // Needs a power of two symbols, since countr_zero stands in for the logarithm. Base32 has 32
  // symbols, so 5 bits; lcm(5, 8) is 40, which makes 5 bytes to 8 symbols. Each member is computed
  // from those declared before it, so their order matters.
  constexpr explicit Alphabet(std::string_view symbols_in_order)
      : symbols(symbols_in_order),
        bits(std::countr_zero(symbols.size())),
        group_bytes(std::lcm(bits, 8) / 8),
        group_symbols(std::lcm(bits, 8) / bits) {
    values.fill(no_symbol);
    for (std::size_t i = 0; i < symbols.size(); ++i) values[symbols[i]] = i;
  }

  // Widens the lookup for decoding; `symbols` stays as it was, so encoding still writes lower
  // case.
  constexpr Alphabet also_in_upper_case() const {
    Alphabet wider = *this;
    for (const char symbol : symbols) wider.values[ascii_upper(symbol)] = values[symbol];
    return wider;
  }

  std::string_view symbols;
  std::size_t bits;
  std::size_t group_bytes;
  std::size_t group_symbols;
  ByteArray<256> values{};
};

constexpr Alphabet hex = Alphabet("0123456789abcdef").also_in_upper_case();
constexpr Alphabet base32("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
constexpr Alphabet base64("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");

template <const Alphabet& alphabet>
void encode_group(const std::uint8_t* in, char* out) {
  std::uint64_t group = 0;
  for (std::size_t i = 0; i < alphabet.group_bytes; ++i) group = group << 8 | in[i];
  // The lowest bits belong to the last symbol, so the group is written from its end.
  for (std::size_t i = alphabet.group_symbols; i-- > 0; group >>= alphabet.bits) {
    out[i] = alphabet.symbols[group % alphabet.symbols.size()];
  }
}

// False when a symbol is not of the alphabet.
template <const Alphabet& alphabet>
bool decode_group(const char* in, char* out) {
  std::uint64_t group = 0;
  std::uint8_t seen = 0;
  for (std::size_t i = 0; i < alphabet.group_symbols; ++i) {
    const std::uint8_t value = alphabet.values[static_cast<std::uint8_t>(in[i])];
    group = group << alphabet.bits | value;
    seen |= value;
  }
  for (std::size_t i = alphabet.group_bytes; i-- > 0; group >>= 8) {
    out[i] = static_cast<char>(group);
  }
  return seen != Alphabet::no_symbol;
}

// Leaves the unused symbols of the last group out.
template <const Alphabet& alphabet>
std::string encode(ByteView bytes) {
  const std::size_t whole = bytes.size() / alphabet.group_bytes;
  // One group more than the whole ones, because the last group is written in full even when no
  // bytes remain.
  std::string text((whole + 1) * alphabet.group_symbols, '\0');
  const std::uint8_t* in = bytes.data();
  char* out = text.data();
  for (std::size_t i = 0; i < whole; ++i) {
    encode_group<alphabet>(in, out);
    in += alphabet.group_bytes;
    out += alphabet.group_symbols;
  }
  ByteArray<alphabet.group_bytes> last{};
  std::copy_n(in, bytes.size() % alphabet.group_bytes, last.begin());
  encode_group<alphabet>(last.data(), out);
  // Rounds up to whole symbols: 4 bytes in base64 are 32 bits, and (32 + 5) / 6 keeps 6 of the 8
  // symbols written.
  text.resize((bytes.size() * 8 + alphabet.bits - 1) / alphabet.bits);
  return text;
}

std::unexpected<Error> refuse_symbol(std::string_view what, std::string_view text, std::size_t at) {
  return fail(ErrorKind::invalid_data, "Invalid {} {}, offset {}.", what,
              static_cast<std::uint8_t>(text[at]), at);
}

template <const Alphabet& alphabet>
Result<std::string> decode(std::string_view text) {
  const std::size_t whole = text.size() / alphabet.group_symbols;
  std::string bytes((whole + 1) * alphabet.group_bytes, '\0');
  const char* in = text.data();
  char* out = bytes.data();
  bool known = true;
  for (std::size_t i = 0; i < whole; ++i) {
    known &= decode_group<alphabet>(in, out);
    in += alphabet.group_symbols;
    out += alphabet.group_bytes;
  }
  std::array<char, alphabet.group_symbols> last;
  // The filler has the value 0, so it counts as known and adds nothing but zero bits.
  last.fill(alphabet.symbols[0]);
  std::copy_n(in, text.size() % alphabet.group_symbols, last.begin());
  if (!known || !decode_group<alphabet>(last.data(), out)) {
    // The search stops inside the text, since the filler is known and the unknown symbol must have
    // come from there.
    std::size_t at = 0;
    while (alphabet.values[ByteView(text)[at]] != Alphabet::no_symbol) ++at;
    return refuse_symbol("symbol", text, at);
  }

  const std::size_t bits = text.size() * alphabet.bits;
  // When a whole symbol's bits or more are left over, the last symbol completes no byte. Five
  // base64 symbols are 30 bits and leave 6, which is refused; six are 36 and leave 4.
  if (bits % 8 >= alphabet.bits) {
    return fail(ErrorKind::invalid_data, "Invalid input length: {}", text.size());
  }
  // The byte after the last full one holds the unused bits, then zeros from the filler. The extra
  // group guarantees that it exists. For an empty text it is 0, so size() - 1 is not reached.
  if (bytes[bits / 8] != 0) return refuse_symbol("last symbol", text, text.size() - 1);
  bytes.resize(bits / 8);
  return bytes;
}

std::size_t padded_size(std::size_t symbols) { return (symbols + 3) / 4 * 4; }

}  // namespace

std::string hex_encode(ByteView bytes) { return encode<hex>(bytes); }
Result<std::string> hex_decode(std::string_view text) { return decode<hex>(text); }

std::string base32_encode(ByteView bytes) { return encode<base32>(bytes); }
Result<std::string> base32_decode(std::string_view text) { return decode<base32>(text); }

std::string base64_encode(ByteView bytes) {
  std::string text = encode<base64>(bytes);
  text.resize(padded_size(text.size()), '=');
  return text;
}

Result<std::string> base64_decode(std::string_view text) {
  const std::string_view symbols = trim_end(text, "=");
  auto bytes = decode<base64>(symbols);
  // An error from decoding goes first. Otherwise the length tells missing from surplus padding:
  // "Zg===" has 2 symbols, which call for 4 characters, not 5.
  if (bytes && text.size() != padded_size(symbols.size())) {
    return fail(ErrorKind::invalid_data, "Invalid padding");
  }
  return bytes;
}

}  // namespace kiv::text
