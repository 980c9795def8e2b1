/*
 * Drives the line numbering in tests and turns breaches of the wait protocol into test failures.
 * Bytes and reads go through the numbering, which is handed the terminal each time, so the two
 * must stay paired. Building a request puts its id in the sink's live set; the sink answers
 * pending queries from that set, and an answer takes the id out. Failures here are non-fatal, so a
 * test runs on after one.
 */
#pragma once
// A live numbering over a real engine terminal, and a wait sink that
// records what the model asks and answers.

#include "screen_model/lines.h"
#include "screen_model/terminal.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace lines_test {

using screen_model::ScreenLines;
using screen_model::lines::Lines;
using screen_model::lines::WaitOutcome;
using screen_model::lines::WaitRequest;
using screen_model::terminal::Terminal;

struct Model {
    Terminal t;
    Lines lines;

    static Model make(uint16_t cols, uint16_t rows) {
        auto made = Terminal::create(cols, rows);
        if (!made) ADD_FAILURE() << "terminal not created: " << made.error().code;
        return Model{std::move(*made), Lines{}};
    }

    void write(std::string_view bytes) { lines.write(t, bytes); }

    ScreenLines read(uint64_t limit = UINT64_MAX,
                     std::optional<proto::LineCursorFrame> cursor = std::nullopt) {
        auto r = lines.read(t, limit, cursor);
        if (!r) {
            ADD_FAILURE() << "read failed: " << r.error().code;
            // The failure above does not end the test, so the caller gets a default result to go
            // on with.
            return {};
        }
        return *r;
    }
};

// Records every call in order; `pending` answers from the set of live ids.
class RecordingSink : public screen_model::lines::WaitSink {
  public:
    struct Call {
        bool answer = false; // else a `pending` query
        uint64_t id = 0;
        WaitOutcome outcome;
    };

    std::set<uint64_t> live;
    std::vector<Call> calls;

    bool pending(uint64_t id) override {
        calls.push_back(Call{false, id, {}});
        return live.count(id) > 0;
    }
    void answer(uint64_t id, WaitOutcome outcome) override {
        // The model answers only what it has just seen pending, and once.
        bool seen_pending = false;
        // Newest first, so the latest call with this id decides. After pending(7) and answer(7), a
        // second answer(7) meets the earlier answer and stops with seen_pending still false, so
        // the check below fails too.
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->id != id) continue;
            if (it->answer) {
                ADD_FAILURE() << "wait " << id << " answered twice";
                break;
            }
            seen_pending = true;
            break;
        }
        EXPECT_TRUE(seen_pending) << "wait " << id << " answered without a pending query";
        EXPECT_TRUE(live.count(id)) << "wait " << id << " answered after it was dropped";
        calls.push_back(Call{true, id, outcome});
        // From here on, pending returns false for this id.
        live.erase(id);
    }

    std::vector<std::pair<uint64_t, WaitOutcome>> answers() const {
        std::vector<std::pair<uint64_t, WaitOutcome>> out;
        for (const Call &c : calls)
            if (c.answer) out.emplace_back(c.id, c.outcome);
        return out;
    }
};

inline WaitRequest request(std::shared_ptr<RecordingSink> sink, uint64_t id, std::string needle,
                           std::optional<proto::LineCursorFrame> from = std::nullopt) {
    // Must come before the move below, which leaves sink null.
    sink->live.insert(id);
    WaitRequest r;
    r.sink = std::move(sink);
    r.id = id;
    r.needle = std::move(needle);
    r.from = from;
    return r;
}

} // namespace lines_test
