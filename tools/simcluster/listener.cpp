/*
 * Runs a web::Server on its own thread; listening before the thread starts lets Start return the
 * failure, and Stop must shut down before it joins.
 */
#include "simcluster/listener.h"

#include "web/server.h"

namespace simcluster {

Listener::Listener() = default;

Listener::~Listener() { Stop(); }

base::Error Listener::Start(const std::string& address, web::HttpHandler handler) {
  server_ = std::make_unique<web::Server>(std::move(handler));
  if (base::Error err = server_->Listen(address)) {
    server_.reset();
    return err;
  }
  // Port 0 is replaced by the port actually bound.
  address_ = address.substr(0, address.rfind(':')) + ":" + std::to_string(server_->port());
  thread_ = std::thread([this] { (void)server_->Serve(); });
  return {};
}

void Listener::Stop() {
  if (server_) server_->Shutdown();
  if (thread_.joinable()) thread_.join();
}

}  // namespace simcluster
