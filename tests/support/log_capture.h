// Installs a sink on the engine's log for the lifetime of the object and
// keeps every line it receives. One capture at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct LogLine {
    uint32_t level; // 0 error, 1 warning
    std::string scope;
    std::string message;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<LogLine> &lines() const { return lines_; }
    // The lines of one scope whose message is exactly `message`.
    size_t count(std::string_view scope, std::string_view message) const;
    void clear() { lines_.clear(); }

  private:
    static void sink(void *context, uint32_t level, const char *scope, size_t scope_len,
                     const char *message, size_t message_len);
    std::vector<LogLine> lines_;
};

} // namespace test_support
