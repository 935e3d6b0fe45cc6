#pragma once
// The users allowed to log in to a proxy port, with their passwords. Passwords are held only as digests,
// so no copy of the configuration can print one, and a login is checked in time that does not depend on
// where a wrong name or password differs from a right one.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvane {

class UserList {
 public:
  void add(std::string_view name, std::string_view password);

  // An empty list asks for no login.
  bool empty() const { return users_.empty(); }
  size_t size() const { return users_.size(); }

  // Whether the name and the password belong to one user. Every user is compared in full, and digests
  // of equal size are compared, so the time taken says nothing about the texts tried.
  bool matches(std::string_view name, std::string_view password) const;

  bool operator==(const UserList&) const = default;

 private:
  using Digest = std::array<uint8_t, 32>;
  static Digest digest(std::string_view text);

  struct User {
    Digest name;
    Digest password;
    bool operator==(const User&) const = default;
  };
  std::vector<User> users_;
};

}  // namespace korvane
