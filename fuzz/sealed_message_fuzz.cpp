// The relay library's openers: a sealed message text from a known sender,
// and a key-sealed value. The first byte picks the form; a message sealed
// here from the rest must open to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "remote_kit/seal.hpp"

namespace {

using namespace ax::remote_kit;

const KeyPair& own_key() {
  static const KeyPair key = generate_key_pair();
  return key;
}
const KeyPair& sender_key() {
  static const KeyPair key = generate_key_pair();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t context[] = {'c', 't', 'x'};
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 3) {
    case 0:
      (void)open_sealed_message(own_key(), sender_key().pub, text, context);
      break;
    case 1: {
      std::uint8_t key[32] = {7};
      (void)open_with_key(key, rest, context);
      break;
    }
    default: {
      auto sealed = seal_to_device_key(sender_key(), own_key().pub, rest, context);
      if (!sealed) std::abort();
      auto opened = open_sealed_message(own_key(), sender_key().pub, *sealed, context);
      if (!opened || opened->size() != rest.size() || !std::equal(rest.begin(), rest.end(), opened->begin()))
        std::abort();
    }
  }
  return 0;
}
