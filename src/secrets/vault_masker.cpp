/*
 * Reuses one built masker for as long as the vault's valued pairs match those it came from. A
 * single pass under the read either confirms the match or copies the pairs out for a new build.
 */
#include "secrets/vault_masker.hpp"

namespace ax {

namespace {

// True when the vault's secrets with a value are `pairs`: the same names and
// values in the same order.
bool same_pairs(const VaultContents& contents, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t i = 0;
  for (const auto& row : contents.secrets) {
    if (row.value.empty()) continue;
    // The size test comes first, so a vault with more valued rows than pairs never indexes past
    // the end.
    if (i == pairs.size() || pairs[i].first != row.name || pairs[i].second != row.value) return false;
    ++i;
  }
  return i == pairs.size();
}

}  // namespace

std::shared_ptr<const SecretMasker> VaultMasker::current(const SecretVault& vault) {
  std::shared_ptr<const Built> built;
  {
    std::lock_guard lock(mu_);
    built = built_;
  }
  auto fresh = std::make_shared<Built>();
  bool same = false;
  vault.read([&](const VaultContents& contents) {
    if (built && same_pairs(contents, built->pairs)) {
      same = true;
      return;
    }
    for (const auto& row : contents.secrets)
      if (!row.value.empty()) fresh->pairs.emplace_back(row.name, row.value);
  });
  if (same) return built->masker;
  // With no pairs the masker stays null, yet the empty record is still stored and matches an empty
  // vault next time.
  if (!fresh->pairs.empty()) fresh->masker = std::make_shared<const SecretMasker>(build_secret_masker(fresh->pairs));
  std::lock_guard lock(mu_);
  built_ = fresh;
  return fresh->masker;
}

std::string VaultMasker::mask(const SecretVault& vault, std::string_view text) {
  auto masker = current(vault);
  return masker ? mask_secret_values(*masker, text) : std::string(text);
}

}  // namespace ax
