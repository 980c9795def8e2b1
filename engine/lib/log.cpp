#include "lib/log.h"

#include <algorithm>
#include <cstring>

namespace terminal::c::sys {
Global global;
} // namespace terminal::c::sys

namespace terminal::log {

namespace {

constexpr uint32_t kFreeSlot = 0xFFFFFFFFu;
constexpr size_t kOnceSlots = 16;

std::atomic<uint32_t> g_once_seen[kOnceSlots] = {
    kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot,
    kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot, kFreeSlot,
};

// Small keys (the stream's C0 and C1 controls among them) whose answer is
// settled: claimed once already, or refused with the table full, which it
// stays. Every later claim of such a key is refused, so a set bit answers
// without searching the table: a binary file's stray controls ask for their
// key every few bytes.
constexpr uint32_t kSettledKeys = 256;
std::atomic<uint64_t> g_once_settled[kSettledKeys / 64] = {};

bool searchAndClaim(uint32_t key) {
    for (auto &slot : g_once_seen) {
        uint32_t seen = slot.load(std::memory_order_acquire);
        if (seen == key) return false;
        if (seen != kFreeSlot) continue;
        uint32_t expected = kFreeSlot;
        if (slot.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) return true;
        // Another thread took this slot first: with our key we are done,
        // with another key the search goes on.
        if (expected == key) return false;
    }
    return false;
}

} // namespace

Message::Message(Level level, std::string_view scope)
    : fn_(terminal::c::sys::global.log.load(std::memory_order_acquire)),
      context_(terminal::c::sys::global.log_context.load(std::memory_order_acquire)), level_(level),
      scope_(scope) {}

void Message::flush() {
    if (len_ == 0 || fn_ == nullptr) return;
    fn_(context_, static_cast<uint32_t>(level_), scope_.data(), scope_.size(), buf_, len_);
    len_ = 0;
}

Message &Message::text(std::string_view piece) {
    if (finished_ || piece.empty()) return *this;
    if (piece.size() <= sizeof(buf_) - len_) {
        std::memcpy(buf_ + len_, piece.data(), piece.size());
        len_ += piece.size();
        return *this;
    }
    // Top the buffer up before sending it: the sink gets whole buffers and
    // then the rest, one call per buffer of text.
    while (!piece.empty()) {
        if (len_ == sizeof(buf_)) flush();
        size_t take = std::min(piece.size(), sizeof(buf_) - len_);
        std::memcpy(buf_ + len_, piece.data(), take);
        len_ += take;
        piece.remove_prefix(take);
    }
    return *this;
}

Message &Message::number(uint64_t value) {
    char tmp[20];
    size_t n = 0;
    do {
        tmp[sizeof(tmp) - 1 - n] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++n;
    } while (value != 0);
    return text(std::string_view(tmp + sizeof(tmp) - n, n));
}

Message &Message::hex(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char tmp[16];
    size_t n = 0;
    do {
        tmp[sizeof(tmp) - 1 - n] = kDigits[value & 0xF];
        value >>= 4;
        ++n;
    } while (value != 0);
    return text(std::string_view(tmp + sizeof(tmp) - n, n));
}

void Message::finish() {
    if (finished_) return;
    flush();
    finished_ = true;
}

bool claimOnce(uint32_t key) {
    if (key >= kSettledKeys) return searchAndClaim(key);
    std::atomic<uint64_t> &word = g_once_settled[key / 64];
    const uint64_t bit = uint64_t{1} << (key % 64);
    if (word.load(std::memory_order_relaxed) & bit) return false;
    const bool claimed = searchAndClaim(key);
    word.fetch_or(bit, std::memory_order_relaxed);
    return claimed;
}

void installSinkForTest(terminal::c::sys::LogFn fn, void *context) {
    terminal::c::sys::global.log_context.store(context, std::memory_order_release);
    terminal::c::sys::global.log.store(fn, std::memory_order_release);
}

void resetOnceTableForTest() {
    for (auto &slot : g_once_seen)
        slot.store(kFreeSlot, std::memory_order_release);
    for (auto &word : g_once_settled)
        word.store(0, std::memory_order_release);
}

} // namespace terminal::log
