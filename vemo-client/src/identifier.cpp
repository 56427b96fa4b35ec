#include "vemo-client/src/identifier.hpp"

#include <sodium.h>

#include "vemo-client/src/secret_bytes.hpp"

namespace vemo_client::identifier {

std::string generate_identifier() {
  ensure_sodium();
  std::string out;
  for (int i = 0; i < 3; ++i) {
    // randombytes_uniform rejects the biased top of the range, so every word is equally likely.
    const auto index = randombytes_uniform(static_cast<std::uint32_t>(kWords.size()));
    if (i > 0) out += '-';
    out += kWords[index];
  }
  return out;
}

}  // namespace vemo_client::identifier
