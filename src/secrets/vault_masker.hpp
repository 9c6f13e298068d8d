// The masker of every secret in the vault with a value, kept from one use
// to the next and built again only when the vault's secrets changed: one
// added, removed, renamed or given another value (the usage log and the
// rest of the vault do not count). Each use compares the vault's (name,
// value) pairs, in order, with those the kept masker was built from, under
// the vault's read lock; the build itself runs outside it.
//
// Thread safety: any thread; two uses that both find the vault changed may
// each build, and the later build is kept.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "secrets/secret_masker.hpp"
#include "secrets/secret_vault.hpp"

namespace ax {

class VaultMasker {
 public:
  // The masker of the vault's secrets as they are now; null when no secret
  // has a value.
  std::shared_ptr<const SecretMasker> current(const SecretVault& vault);
  // The text with every form of every value masked.
  std::string mask(const SecretVault& vault, std::string_view text);

 private:
  struct Built {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::shared_ptr<const SecretMasker> masker;  // null for no pairs
  };
  std::mutex mu_;
  std::shared_ptr<const Built> built_;
};

}  // namespace ax
