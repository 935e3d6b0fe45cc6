/*
 * Tests the server's side of a SOCKS5 login as pure functions on bytes, with no socket involved. A
 * method is chosen from those the client offers, then the name and password request is parsed,
 * then a two-byte reply is encoded. The parser keeps no state between calls: it is given all bytes
 * read so far and reports either the total size it needs next or the size of the finished request.
 */
#include "proxy/socks5_auth.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::proxy::socks5 {
namespace {

// Copies by iterator, so zero bytes inside the string survive.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The order of the offer does not matter: without users, {0x02, 0x00} still gives no
// authentication.
TEST(Socks5Auth, TheMethodChosenDependsOnWhetherThePortHasUsers) {
  struct Case {
    std::vector<uint8_t> offered;
    bool usersSet;
    uint8_t want;
  } cases[] = {
      {{0x00}, false, kNoAuthentication},
      {{0x02, 0x00}, false, kNoAuthentication},
      {{0x02}, false, kNoAcceptableMethods},
      {{0x00, 0x02}, true, kUsernamePassword},
      {{0x02}, true, kUsernamePassword},
      {{0x00}, true, kNoAcceptableMethods},  // with users set, no way around the login
      {{0x01, 0x03, 0x80}, true, kNoAcceptableMethods},
      {{}, false, kNoAcceptableMethods},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseMethod(c.offered, c.usersSet), c.want);
}

TEST(Socks5Auth, ARequestReadInPiecesSaysHowManyBytesItNeedsNext) {
  const auto wire = bytes(encodeUserPassRequest("alice", "s3cret"));
  // The literal is split because "\x05a" would be read as one longer hex escape.
  ASSERT_EQ(wire, bytes(std::string("\x01\x05" "alice" "\x06" "s3cret", 14)));

  // Read the way the server reads: up to the size asked for, then parse again.
  std::vector<size_t> asked;
  size_t have = 0;
  UserPassParse parsed = parseUserPassRequest({});
  while (parsed.status == UserPassParse::NeedMore) {
    asked.push_back(parsed.size);
    // A size that did not grow would keep this loop running forever.
    ASSERT_GT(parsed.size, have);
    have = parsed.size;
    parsed = parseUserPassRequest(std::span(wire).first(have));
  }
  // 2 covers version and name length, 2 + 5 + 1 = 8 reaches the password length, and 8 + 6 = 14
  // ends the password.
  EXPECT_EQ(asked, (std::vector<size_t>{2, 8, 14}));
  ASSERT_EQ(parsed.status, UserPassParse::Complete);
  EXPECT_EQ(parsed.request.name, "alice");
  EXPECT_EQ(parsed.request.password, "s3cret");
  EXPECT_EQ(parsed.size, 14u);
}

TEST(Socks5Auth, EveryCutOfARequestAsksForMoreAndTrailingBytesAreNotTaken) {
  const auto wire = bytes(encodeUserPassRequest(std::string(255, 'n'), std::string(255, 'p')));
  // Both fields at their one-byte maximum: 1 + 1 + 255 + 1 + 255 = 513.
  ASSERT_EQ(wire.size(), 513u);
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto parsed = parseUserPassRequest(std::span(wire).first(cut));
    ASSERT_EQ(parsed.status, UserPassParse::NeedMore) << cut;
    ASSERT_GT(parsed.size, cut) << cut;
    // Asking for more than the whole request would leave a server waiting for bytes the client has
    // no reason to send.
    ASSERT_LE(parsed.size, wire.size()) << cut;
  }
  auto withMore = wire;
  withMore.push_back(0x05);  // the client's next request, sent early
  auto parsed = parseUserPassRequest(withMore);
  ASSERT_EQ(parsed.status, UserPassParse::Complete);
  EXPECT_EQ(parsed.size, 513u);
  EXPECT_EQ(parsed.request.name, std::string(255, 'n'));
  EXPECT_EQ(parsed.request.password, std::string(255, 'p'));
}

TEST(Socks5Auth, EmptyFieldsAreReadAndAnotherVersionIsRefused) {
  auto empty = parseUserPassRequest(bytes(std::string("\x01\x00\x00", 3)));
  ASSERT_EQ(empty.status, UserPassParse::Complete);
  EXPECT_EQ(empty.request.name, "");
  EXPECT_EQ(empty.request.password, "");

  // The lengths are explicit because a plain literal would end at its first zero byte. The
  // one-byte case shows that a wrong version is refused before any length is read.
  for (std::string wire : {std::string("\x05\x01\x02", 3), std::string("\x00", 1), std::string("\x02\x05" "alice", 7)}) {
    EXPECT_EQ(parseUserPassRequest(bytes(wire)).status, UserPassParse::BadVersion);
  }
}

TEST(Socks5Auth, TheReplyCarriesTheSubNegotiationVersionAndTheStatus) {
  // Status 0 means success; the failure reply differs in the second byte alone.
  EXPECT_EQ(encodeUserPassReply(true), std::string("\x01\x00", 2));
  EXPECT_EQ(encodeUserPassReply(false), std::string("\x01\x01", 2));
}

}  // namespace
}  // namespace korvane::proxy::socks5
