// The reference hub's WebSocket links, kept apart from its data so that the heavy network
// templates are compiled in one place. Internal to the reference hub.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace tarnwick_test_support::reference_hub_detail {

// One open link, as the hub sees it. Every member is used on the hub's thread only.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text frame; frames go out in the order queued.
  virtual void send(std::string text) = 0;
  // Closes the socket at once, as a cable pulled out would.
  virtual void cut() = 0;

  std::string device_id;  // set by a good "auth"
  bool authenticated = false;
};

struct LinkHooks {
  std::function<void(std::shared_ptr<Link>)> opened;  // at accept, before any handshake
  std::function<void(Link&, std::string)> text;       // one text frame received
  std::function<void(Link&)> closed;                  // the link has ended, for any reason
};

// Serves one accepted connection: the TLS handshake when `tls` is given, the WebSocket upgrade
// at "/sync" (any other path gets 404), then text frames until the link ends.
void serve_link(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls,
                const LinkHooks& hooks);

}  // namespace tarnwick_test_support::reference_hub_detail
