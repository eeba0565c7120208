// Mail addresses and the references to a folder or an item of an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/model/json.hpp"

namespace morvane::model {

// A mail address with an optional display name. Equality is exact on both fields, so letter case
// counts and an absent name differs from an empty one.
struct Addr {
  std::optional<std::string> name;
  std::string email;

  // An empty display name is taken as none.
  static Addr make(std::string_view display_name, std::string_view email) {
    Addr a;
    if (!display_name.empty()) a.name = std::string(display_name);
    a.email = std::string(email);
    return a;
  }
  friend bool operator==(const Addr&, const Addr&) = default;
};

// Equal only when both ids match, so the same folder_id under two accounts gives two different
// references.
struct FolderRef {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  friend bool operator==(const FolderRef&, const FolderRef&) = default;
};

struct ItemRef {
  std::int64_t account_id = 0;
  std::int64_t id = 0;
  friend bool operator==(const ItemRef&, const ItemRef&) = default;
};

template <>
struct Describe<Addr> {
  static constexpr std::string_view name = "Addr";
  static constexpr auto fields = std::tuple{field("name", &Addr::name), field("email", &Addr::email)};
};

template <>
struct Describe<FolderRef> {
  static constexpr std::string_view name = "FolderRef";
  static constexpr auto fields = std::tuple{field("account_id", &FolderRef::account_id),
                                            field("folder_id", &FolderRef::folder_id)};
};

template <>
struct Describe<ItemRef> {
  static constexpr std::string_view name = "ItemRef";
  static constexpr auto fields =
      std::tuple{field("account_id", &ItemRef::account_id), field("id", &ItemRef::id)};
};

}  // namespace morvane::model
