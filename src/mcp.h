#pragma once
// The MCP forwarder as the session server holds it: a loopback listener
// whose port the welcome announces, redirected to an upstream port by the
// owner and parked when the owner goes.
//
// This build's forwarder listens and records the upstream, but relays no
// connection yet: an accepted connection is closed at once, as when no
// upstream is set.

#include "error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace mcp {

inline constexpr const char *kCoreThreadName = "dorvane-mcp-core";

class McpForwarder {
  public:
    // Listens on 127.0.0.1 at a port the system chooses and starts
    // "dorvane-mcp-core".
    [[nodiscard]] static error::Result<std::shared_ptr<McpForwarder>> start();
    ~McpForwarder();

    uint16_t port() const { return port_; }
    // The upstream on 127.0.0.1 (none: no upstream).
    [[nodiscard]] error::Status set_upstream(std::optional<uint16_t> port);
    // The owner went: stop relaying until the next redirect.
    [[nodiscard]] error::Status request_park();

    std::optional<uint16_t> upstream() const;

  private:
    McpForwarder(int fd, uint16_t port) : fd_(fd), port_(port) {}
    int fd_;
    uint16_t port_;
    std::atomic<int32_t> upstream_{-1};
};

} // namespace mcp
