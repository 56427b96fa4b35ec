#include "src/vemo/search_index/indexer.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "src/diagnostics/event.hpp"
#include "src/lib/runtime.hpp"
#include "src/vemo/app_state.hpp"
#include "src/vemo/search_index/index.hpp"

namespace vemo::search_index {
namespace {

using app_lib::Runtime;

void log_failure(const AppError& error) {
  if (error.kind() == AppError::Kind::Locked) return;  // a locked vault is no failure
  diagnostics::Fields fields;
  fields.error_name = diagnostics::token(kind_name(error.kind()));
  diagnostics::event(diagnostics::Level::Warn, "search_index.failed", std::move(fields));
}

// Runs `job` on the runtime's blocking pool; nothing escapes it (a fault is logged as a
// failure of the indexer and the pool thread goes on).
template <class Job>
void post_blocking(Runtime& runtime, Job job) {
  boost::asio::post(runtime.blocking_pool(), [&runtime, job = std::move(job)]() mutable {
    if (runtime.stopping()) return;
    try {
      job();
    } catch (...) {
      diagnostics::Fields fields;
      fields.error_name = diagnostics::token("Fault");
      diagnostics::event(diagnostics::Level::Warn, "search_index.failed", std::move(fields));
    }
  });
}

// Clears `indexing` however the run ends, unless the run kept it for another round.
struct FlagRelease {
  std::atomic<bool>& flag;
  bool held = true;
  ~FlagRelease() {
    if (held) flag.store(false);
  }
};

// One round of a background run: batches until nothing is dirty. True when it ended
// because a batch found nothing (not through a failure or a lock).
bool index_round(AppState& state) {
  std::optional<AppError> failure;
  bool drained = false;
  {
    auto key = index::index_key(state);
    if (!key) {
      failure = std::move(key.error());
    } else if (auto opened = index::open(*state.db, *key); !opened) {
      failure = std::move(opened.error());
    } else {
      bool locked = false;
      const auto next_keys = [&state, &locked]() -> std::optional<local_mail::MailKeys> {
        if (!state.unlocked()) {
          locked = true;
          return std::nullopt;
        }
        std::lock_guard lock(state.mail_keys_mu);
        return local_mail::copy_mail_keys(state.mail_keys);
      };
      if (auto handled = index::index_all(*state.db, *key, next_keys); !handled) {
        failure = std::move(handled.error());
      } else {
        drained = !locked;
      }
    }
  }  // the index key is wiped here
  if (failure) log_failure(*failure);
  return drained;
}

void run(std::shared_ptr<AppState> state, IndexerHooks hooks) {
  FlagRelease release{state->indexing};
  for (;;) {
    const bool drained = index_round(*state);
    if (drained && hooks.before_release) hooks.before_release();
    release.flag.store(false);
    release.held = false;
    if (!drained) return;
    // A request that arrived while this run was finishing was dropped because the flag was
    // still set; its marks are in the table by now. Look once more, and go on only if no
    // newer run has taken the flag meanwhile.
    auto any = state->db->query_one_values("SELECT 1 FROM mail_search_dirty LIMIT 1", {});
    if (!any || !any->has_value()) return;
    if (state->indexing.exchange(true)) return;
    release.held = true;
  }
}

void schedule_state(Runtime& runtime, std::shared_ptr<AppState> state, IndexerHooks hooks) {
  if (!state || state->indexing.exchange(true)) return;
  post_blocking(runtime, [state, hooks = std::move(hooks)]() mutable {
    run(std::move(state), std::move(hooks));
  });
}

void keys_changed_state(Runtime& runtime, std::shared_ptr<AppState> state, IndexerHooks hooks) {
  if (!state) return;
  post_blocking(runtime, [&runtime, state, hooks = std::move(hooks)]() mutable {
    {
      auto key = index::index_key(*state);
      if (key) {
        auto opened = index::open(*state->db, *key);
        if (!opened) {
          log_failure(opened.error());
        } else if (auto marked = state->db->execute(
                       "INSERT INTO mail_search_dirty (thread_id, gen)\n"
                       "     SELECT thread_id, 1 FROM mail_search_doc WHERE complete = 0\n"
                       "     ON CONFLICT(thread_id) DO UPDATE SET gen = gen + 1");
                   !marked) {
          log_failure(AppError::database(marked.error().to_string()));
        }
      }
    }  // the index key is wiped here
    schedule_state(runtime, std::move(state), std::move(hooks));
  });
}

}  // namespace

namespace index {

void schedule(const app_lib::AppHandle& app, const IndexerHooks& hooks) {
  schedule_state(app.runtime(), app.state<AppState>(), hooks);
}

void keys_changed(const app_lib::AppHandle& app, const IndexerHooks& hooks) {
  keys_changed_state(app.runtime(), app.state<AppState>(), hooks);
}

}  // namespace index

void install(AppState& state, const app_lib::AppHandle& app, IndexerHooks hooks) {
  std::shared_ptr<AppState> registered = app.state<AppState>();
  if (registered.get() != &state) return;  // only the registered state can be held safely
  std::weak_ptr<AppState> weak = registered;
  Runtime* runtime = &app.runtime();
  // The slots hold the state weakly: the state owns them, and the shell owns the state.
  state.schedule_index = [runtime, weak, hooks](AppState&) {
    schedule_state(*runtime, weak.lock(), hooks);
  };
  state.keys_changed = [runtime, weak, hooks](AppState&) {
    keys_changed_state(*runtime, weak.lock(), hooks);
  };
}

}  // namespace vemo::search_index
