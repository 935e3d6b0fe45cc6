/*
 * Keeps users as SHA-256 digests and checks logins against them. add() and matches() hash through
 * the same digest(), so stored and tried values have one fixed length, whatever the text's length.
 */
#include "core/user_list.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace korvane {

UserList::Digest UserList::digest(std::string_view text) {
  Digest out{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

void UserList::add(std::string_view name, std::string_view password) {
  users_.push_back(User{digest(name), digest(password)});
}

bool UserList::matches(std::string_view name, std::string_view password) const {
  const Digest triedName = digest(name);
  const Digest triedPassword = digest(password);
  int found = 0;
  for (const User& user : users_) {
    int nameEqual = CRYPTO_memcmp(user.name.data(), triedName.data(), triedName.size()) == 0;
    int passwordEqual = CRYPTO_memcmp(user.password.data(), triedPassword.data(), triedPassword.size()) == 0;
    // & and |= do not short-circuit, so a match neither skips a comparison nor ends the loop.
    found |= nameEqual & passwordEqual;
  }
  return found != 0;
}

}  // namespace korvane
