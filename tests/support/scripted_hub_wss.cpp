// The hub's sessions over TLS, in a translation unit of their own to keep each
// unit's build small.
#include "tests/support/scripted_hub_session.hpp"

namespace tarnwick_test_support::hub_detail {

void start_tls_session(ScriptedHub::Impl& hub, tcp::socket socket) {
  start_session<TlsWs>(hub, std::move(socket));
}

}  // namespace tarnwick_test_support::hub_detail
