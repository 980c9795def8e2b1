// Levelled, scoped diagnostics of the engine.
//
// Messages leave the engine only through one process-wide sink. The sink is
// empty at start; while it is empty a message costs one load and nothing is
// formatted. A message never changes behaviour: callers decide first, then
// report.
//
// Concurrency: the sink slot is two atomics (function, then context) written
// only by `installSink`; embedders install it before any stream runs. The
// once-only table is claimed slot by slot with compare-and-swap, so two
// threads never both claim a key.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace terminal::c::sys {

// (context, level, scope, scope length, message, message length). Nothing is
// NUL-terminated and no line end is added.
using LogFn = void (*)(void *context, uint32_t level, const char *scope, size_t scope_len,
                       const char *message, size_t message_len);

struct Global {
    std::atomic<LogFn> log{nullptr};
    std::atomic<void *> log_context{nullptr};
};

// The process-wide log sink. Nothing in this system fills it.
extern Global global;

} // namespace terminal::c::sys

namespace terminal::log {

enum class Level : uint32_t { err = 0, warn = 1, info = 2 };

inline constexpr size_t kMessageBufferBytes = 2048;

inline bool sinkInstalled() {
    return terminal::c::sys::global.log.load(std::memory_order_acquire) != nullptr;
}

// One message being formatted into a fixed stack buffer. A piece that does not
// fit the space left fills the buffer, which goes to the sink whole, and the
// rest of the piece starts the next one: a long message reaches the sink as
// one call per full buffer, in order, then what remains.
class Message {
  public:
    Message(Level level, std::string_view scope);
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    ~Message() { finish(); }

    Message &text(std::string_view piece);
    Message &bytes(const uint8_t *data, size_t len) {
        return text(std::string_view(reinterpret_cast<const char *>(data), len));
    }
    Message &number(uint64_t value);
    Message &hex(uint64_t value);
    Message &character(uint8_t c) {
        char ch = static_cast<char>(c);
        return text(std::string_view(&ch, 1));
    }
    void finish();

  private:
    void flush();

    terminal::c::sys::LogFn fn_;
    void *context_;
    Level level_;
    std::string_view scope_;
    size_t len_ = 0;
    bool finished_ = false;
    char buf_[kMessageBufferBytes];
};

// Formats and sends one message when a sink is installed. `fill` receives the
// Message and appends the pieces.
template <class Fill> inline void emit(Level level, std::string_view scope, Fill &&fill) {
    if (!sinkInstalled()) [[likely]]
        return;
    Message m(level, scope);
    fill(m);
}

// A warning; `fill` appends the pieces as for emit.
template <class Fill> inline void warn(std::string_view scope, Fill &&fill) {
    emit(Level::warn, scope, std::forward<Fill>(fill));
}

// One fixed line, or one that ends in "err=" followed by "error." and the
// error's name.
inline void line(Level level, std::string_view scope, std::string_view text) {
    emit(level, scope, [&](Message &m) { m.text(text); });
}
inline void line(Level level, std::string_view scope, std::string_view text, lib::Error e) {
    emit(level, scope, [&](Message &m) { m.text(text).text("error.").text(lib::errorName(e)); });
}

// Claims `key` in the process-wide once-only table. True only for the one
// call that claims it; a full table (16 other keys) claims nothing and
// returns false from then on for every new key.
bool claimOnce(uint32_t key);

// Test-only: installs a sink (null removes it) and frees every once-only slot.
void installSinkForTest(terminal::c::sys::LogFn fn, void *context);
void resetOnceTableForTest();

} // namespace terminal::log
