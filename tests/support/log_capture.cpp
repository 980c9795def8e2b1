/*
 * Registers a static sink with the object as its context, so every message the log delivers is
 * copied into that object until its destructor removes the sink.
 */
#include "support/log_capture.h"

#include "lib/log.h"

namespace test_support {

LogCapture::LogCapture() { terminal::log::installSinkForTest(&LogCapture::sink, this); }
LogCapture::~LogCapture() { terminal::log::installSinkForTest(nullptr, nullptr); }

void LogCapture::sink(void *context, uint32_t level, const char *scope, size_t scope_len,
                      const char *message, size_t message_len) {
    // The texts come as pointer and length, so they are copied by length.
    static_cast<LogCapture *>(context)->lines_.push_back(
        {level, std::string(scope, scope_len), std::string(message, message_len)});
}

size_t LogCapture::count(std::string_view scope, std::string_view message) const {
    size_t n = 0;
    for (const auto &l : lines_)
        n += l.scope == scope && l.message == message;
    return n;
}

} // namespace test_support
