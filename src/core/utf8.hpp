#pragma once
// UTF-8 decoding for the writers that escape text (quoting in error texts, the JSON writer).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace korvane {

// The length of the well-formed UTF-8 sequence at the start of `s` (2 to 4) with its code point in
// `cp`, or 0 when `s` does not start with one (ASCII included: callers handle single bytes first).
size_t decodeRune(std::string_view s, uint32_t& cp);

enum class TextPiece {
  ASCII,    // one byte below 0x80
  Rune,     // a well-formed sequence of 2 to 4 bytes
  Invalid,  // one byte that begins no well-formed sequence
};

// Calls `f(kind, codePoint, bytes)` for every piece of `s`, in order. For ASCII and Invalid pieces the
// code point is the byte itself.
template <class F>
void forEachTextPiece(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t n = c < 0x80 ? 0 : decodeRune(s.substr(i), cp);
    const TextPiece kind = c < 0x80 ? TextPiece::ASCII : n == 0 ? TextPiece::Invalid : TextPiece::Rune;
    if (n == 0) {
      n = 1;
      cp = c;
    }
    f(kind, cp, s.substr(i, n));
    i += n;
  }
}

}  // namespace korvane
