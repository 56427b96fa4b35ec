// The data-key swap: replaces this device's data key (DEK) by a next one, as a joining
// device does when it adopts the owner's key. The steps are ordered so that a crash at any
// point leaves a state the next unlock finishes:
//
//   begin     the next DEK, wrapped under the KEK, lands in "wrapped_dek_master.next.bin"
//   complete  1. every stored secret moves to the next DEK (one transaction)
//             2. "canary.enc" is sealed under the next DEK
//             3. the next file is renamed over "wrapped_dek_master.bin"
//             4. the next DEK becomes the state's DEK; the cached signing key is dropped
//
// An unlock that finds the next file opens both keys without the canary and runs complete
// again; secrets already under the next DEK are left as they are. A secret that opens under
// neither key (damaged, or sealed by a key this device never had) is left as it is with a
// warning in the diagnostics log ("dek_swap.secret_skipped", naming its server and kind):
// neither key can open it, so finishing the swap loses nothing, and a swap held up by it
// would keep every later unlock from finishing.
#pragma once

#include <mutex>

#include "src/vemo/app_state.hpp"
#include "src/vemo/error.hpp"

namespace vemo::dek_swap {

// Both functions need the state's dek_swap_lock, held by the caller through `permit` for
// the whole of the swap; they take the kek, dek and signing_key mutexes one at a time.

// Records the next DEK in the vault. Locked when the KEK is not held.
[[nodiscard]] AppResult<void> begin(AppState& state, const std::unique_lock<std::mutex>& permit,
                                    const SecretBytes& next_dek);

// Finishes the swap to `next_dek` (see above). Locked when the DEK is not held; a failed
// transaction: Database; vault file failures: Io. On failure the state keeps the old DEK and the
// next file stays for a later attempt; locking is the caller's choice.
[[nodiscard]] AppResult<void> complete(AppState& state, const std::unique_lock<std::mutex>& permit,
                                       const SecretBytes& next_dek);

}  // namespace vemo::dek_swap
