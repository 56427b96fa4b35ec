// The background indexer: at most one run at a time (the state's `indexing` flag), on the
// blocking worker pool, going from batch to batch until nothing is dirty. Started when the
// data watch sees changed threads or messages and after new mail keys are loaded; failures
// never reach the interface, they are logged as "search_index.failed" with the error's
// kind (a locked vault ends a run silently).
//
// Wiring, once at start-up after the state is registered with the shell:
//   search_index::install(state, app);   // fills state.schedule_index and state.keys_changed
#pragma once

#include <functional>

#include "src/lib/app_handle.hpp"

namespace vemo {
class AppState;
}

namespace vemo::search_index {

// Points where tests hold a run up to force interleavings; empty in the program.
struct IndexerHooks {
  // Called by a run after its last batch found nothing, before it clears `indexing`.
  std::function<void()> before_release;
};

namespace index {

// Asks for a background run and returns at once; dropped when a run exists (that run
// looks for marks again after it clears the flag, so no request is lost). Needs an
// AppState registered with the handle; without one it does nothing.
void schedule(const app_lib::AppHandle& app, const IndexerHooks& hooks = {});

// Starts, without waiting, a pool job that marks every incompletely indexed thread dirty
// (fields sealed for a key that has just been loaded can now open) and then schedules a
// run.
void keys_changed(const app_lib::AppHandle& app, const IndexerHooks& hooks = {});

}  // namespace index

// Fills the state's `schedule_index` and `keys_changed` slots with the two entry points
// above. `state` must be the AppState registered with `app`; the slots hold it weakly, so
// they keep nothing alive, and do nothing once it is gone.
void install(AppState& state, const app_lib::AppHandle& app, IndexerHooks hooks = {});

}  // namespace vemo::search_index
