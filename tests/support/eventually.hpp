// Waiting for something another thread makes happen "soon". The limit guards against a hang;
// it is never a timing check. Needs no test framework.
#pragma once

#include <chrono>
#include <thread>

namespace tarnwick_test_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(30);

// Polls `done` every `poll` until it holds: true, or false once `limit` has passed.
template <typename Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace tarnwick_test_support
