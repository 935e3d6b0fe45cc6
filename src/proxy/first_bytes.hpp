#pragma once
// Sorting an accepted connection by its first bytes: an HTTP request line or a SOCKS5 greeting share the
// port, and three bytes tell them apart.

#include <span>

namespace korvane::proxy {

enum class FirstBytes { Http, Socks5, NeedMore, Other };

// How many bytes classify() needs before it answers anything but NeedMore.
inline constexpr size_t kFirstBytesLength = 3;

// Http when the first three bytes occur anywhere in "GET CON POS PUT DEL HEA OPT TRA PAT" (so "T C" counts
// too), else Socks5 when the first byte is 5, else Other. Fewer than three bytes give NeedMore: a SOCKS5
// greeting is never shorter than three bytes, so waiting for them costs a real client nothing.
FirstBytes classify(std::span<const char> bytes);

}  // namespace korvane::proxy
