// What the server tells about itself while it runs, kept apart from its serving code.
#include <mutex>

#include "platform/http/server.h"
#include "platform/http/server_state.h"

namespace platform::http {

size_t Server::OpenConnections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections.size();
}

}  // namespace platform::http
