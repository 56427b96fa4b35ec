// What tests of the engine reach past its public operations: its collaborators, and the
// state they keep for the conversation that holds the exchange lock. The confined state is
// read and changed under a permit taken at once, so a test that touches it while a
// conversation runs fails instead of racing it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vemo-sync-core/src/engine/engine_context.hpp"
#include "vemo-sync-core/src/engine/engine_status.hpp"
#include "vemo-sync-core/src/engine/hub_conversation.hpp"
#include "vemo-sync-core/src/engine/sync_engine.hpp"

namespace vemo_sync_core {

class SyncEngineInternals {
 public:
  static const EngineContext& context(const SyncEngine& engine) { return *engine.context_; }
  static EngineStatus& status(SyncEngine& engine) { return *engine.status_; }
  static HubConversation& conversation(SyncEngine& engine) { return *engine.conversation_; }

  static bool is_authenticated(SyncEngine& engine) {
    return engine.conversation_->is_authenticated();
  }
  static std::int64_t clock_offset(SyncEngine& engine) {
    return engine.conversation_->clock_offset(idle_permit(engine));
  }
  static void defer_notify(SyncEngine& engine, std::string_view table, std::int64_t version) {
    engine.conversation_->defer_notify(idle_permit(engine), table, version);
  }
  static DeferredNotifies deferred_notifies(SyncEngine& engine) {
    return engine.conversation_->deferred_notifies(idle_permit(engine));
  }

 private:
  // The exchange lock's permit, which no conversation may hold at this point of a test.
  static ExchangeLock::Permit idle_permit(SyncEngine& engine) {
    ExchangeLock::Permit permit = engine.conversation_->try_begin();
    if (!permit) throw std::logic_error("a conversation with the hub is still running");
    return permit;
  }
};

}  // namespace vemo_sync_core
