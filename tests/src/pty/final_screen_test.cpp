// The final screen at an agent's exit: which items a screen model's answers
// leave in, and the line that says why the others were left out.
#include "pty/runtime.h"

#include "support/daemon.h"
#include "support/stderr_capture.h"

#include <gtest/gtest.h>

#include <regex>

namespace final_screen_test {

using screen_model::Outcome;
using screen_model::ScreenLines;
using screen_model::SnapshotError;
using screen_model::StaleReason;

namespace {

// A model that answers the exit's requests as scripted.
class ScriptedModel final : public screen_model::Backend {
  public:
    // What stale() reports once the items have been asked for.
    std::optional<StaleReason> stale_after;
    // Success by default. Only the refusing case swaps in an error, which must then surface as a
    // log line of its own ahead of the final-screen line.
    Outcome<void> waits = Outcome<void>();
    // When set, both kinds of ask return this error instead of a capture, so text_through and
    // screen_through no longer matter.
    std::optional<SnapshotError> ask_error;
    uint64_t screen_through = 0;
    uint64_t text_through = 0;
    // The default is a success that holds no lines, which is not an error: the last case relies on
    // it to get "lines never numbered" rather than "left out".
    Outcome<std::optional<ScreenLines>> exit_lines = std::optional<ScreenLines>();
    int asked = 0;

    std::optional<StaleReason> stale() const override {
        // Staleness shows only from the second ask on, once both the screen and the text have been
        // requested. The answers themselves therefore succeed, and only a check of stale() made
        // after them can throw the items away.
        return asked >= 2 ? stale_after : std::nullopt;
    }
    void offer(uint64_t, std::string) override {}
    void resize(uint32_t) override {}
    void retained_uncopied(pty::PtyState &) override {}
    bool rebuild_for_read(pty::PtyState &) override { return false; }
    Outcome<screen_model::Capture> ask(screen_model::AskKind kind, bool no_wait,
                                       screen_model::Budget budget) override {
        EXPECT_TRUE(no_wait) << "the exit never waits for room in the model's queue";
        EXPECT_GT(budget.count(), 0);
        EXPECT_LE(budget, pty::kFinalScreenBudget);
        // Counted before the error return, so a refused ask also moves stale() towards its
        // scripted answer.
        ++asked;
        if (ask_error) return *ask_error;
        if (kind == screen_model::AskKind::Snapshot) {
            screen_model::snapshot::ScreenSnapshot s;
            s.through = screen_through;
            return screen_model::Capture(std::move(s));
        }
        screen_model::text::ScreenText t;
        // The trailing newline is deliberate: the test expects "last words" without it, so taking
        // the final screen has to strip it.
        t.text = "last words\n";
        t.through = text_through;
        t.rows = 24;
        t.cols = 80;
        return screen_model::Capture(std::move(t));
    }
    Outcome<ScreenLines> lines(uint32_t, std::optional<proto::LineCursorFrame>,
                               screen_model::Budget) override {
        // The exit takes its lines from lines_at_exit(), so no case scripts an answer here.
        return SnapshotError::timed_out();
    }
    screen_model::WaitAdmission wait(screen_model::lines::WaitRequest) override {
        return screen_model::WaitAdmission::queued();
    }
    Outcome<void> finish_waits(screen_model::Budget) override { return waits; }
    Outcome<std::optional<ScreenLines>> lines_at_exit(screen_model::Budget) override {
        return exit_lines;
    }
};

// The line texts are the same for every case; only the output number they reach decides whether
// they are kept.
ScreenLines numbered_through(uint64_t through) {
    ScreenLines l;
    l.lines = {"$ make", "done"};
    l.through = through;
    return l;
}

} // namespace

// Each case scripts a fresh model, takes the final screen for output 9 and checks both the items
// kept and the exact log text. An item is kept only if its own through number reaches 9 and the
// model is still not stale afterwards.
TEST(FinalScreen, KeepsOnlyWhatALiveModelProducedThroughTheLastChunk) {
    struct Case {
        const char *name;
        std::function<void(ScriptedModel &)> script;
        bool text, lines;
        std::string line; // the final-screen line without its time
        // A whole line with its newline, because it is put directly in front of the final-screen
        // line; empty when the waits finished without error.
        std::string waits_line;
    };
    // The screen cannot be finished in this build (no snapshot decoder), so
    // it is always left out with the decoder's answer.
    const std::string no_screen = "screen left out (Failed(Library(-2)))";
    const Case cases[] = {
        {"a live model through the last chunk",
         [](ScriptedModel &m) {
             // 9 is the output number passed to take_final_screen below, so both items reach the
             // last chunk.
             m.screen_through = m.text_through = 9;
             m.exit_lines = std::optional<ScreenLines>(numbered_through(9));
         },
         true, true, no_screen + ", text taken, lines taken", ""},
        {"items taken before the last chunk",
         [](ScriptedModel &m) {
             // Text stops at 8 and lines at 7, both short of 9. The differing numbers show that
             // the log reports each item's own position.
             m.screen_through = m.text_through = 8;
             m.exit_lines = std::optional<ScreenLines>(numbered_through(7));
         },
         false, false,
         no_screen + ", text left out (through output 8), lines left out (through output 7)", ""},
        {"a model that went stale after answering",
         [](ScriptedModel &m) {
             // All numbers reach 9, so staleness alone is what gets the text and lines left out
             // here. The log still gives their position, not the stale reason.
             m.screen_through = m.text_through = 9;
             m.exit_lines = std::optional<ScreenLines>(numbered_through(9));
             m.stale_after = StaleReason::Gap;
         },
         false, false,
         no_screen + ", text left out (through output 9), lines left out (through output 9)", ""},
        {"a stale model refusing",
         [](ScriptedModel &m) {
             // Here the refusals come back as the answers themselves, so the log names the reason
             // in place of an output number. The screen shows it too, since the request fails
             // before any decoding.
             m.ask_error = SnapshotError::stale(StaleReason::Overflow);
             m.exit_lines = SnapshotError::stale(StaleReason::Overflow);
             m.waits = SnapshotError::stale(StaleReason::Overflow);
         },
         false, false,
         "screen left out (Stale(Overflow)), text left out (Stale(Overflow)), lines left out "
         "(Stale(Overflow))",
         "dorvane: screen waits were not finished at the exit: Stale(Overflow)\n"},
        {"a model that never numbered lines", [](ScriptedModel &m) { m.text_through = 9; }, true,
         false, no_screen + ", text taken, lines never numbered", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto model = std::make_shared<ScriptedModel>();
        c.script(*model);
        test_support::TempDir dir("vd-final-screen");
        // Declared after dir, so it is destroyed before the directory that holds its file.
        test_support::StderrCapture err((dir / "stderr").string());
        pty::FinalScreen final = pty::take_final_screen(screen_model::ScreenModel(model), 9);
        err.restore();
        EXPECT_FALSE(final.screen);
        EXPECT_EQ(final.text.has_value(), c.text);
        if (final.text) {
            EXPECT_EQ(final.text->text, "last words");
            EXPECT_EQ(final.text->through, 9u);
        }
        EXPECT_EQ(final.lines.has_value(), c.lines);
        const std::string text = err.text();
        // The time varies, so the log is matched as a pattern. Parentheses in the expected text
        // are escaped first: "(Stale(Overflow))" becomes "\(Stale\(Overflow\)\)". regex_match has
        // to cover the whole capture, so an extra or missing line fails the case.
        EXPECT_TRUE(std::regex_match(
            text,
            std::regex(std::regex_replace(
                           c.waits_line + "dorvane: final screen of output 9: " + c.line + " in ",
                           std::regex(R"([()])"), R"(\$&)") +
                       "[0-9]+ us\n")))
            << text;
    }
}

} // namespace final_screen_test
