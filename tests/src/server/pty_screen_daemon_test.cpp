// The live screen model behind a PTY agent, through the real executable:
// real programs on the pseudo-terminal (a shell, an editor, a pager), with
// the client keeping a reference terminal fed from every "pty_output" and
// checking repaints, text, numbered lines and waits against it.
#include "pty_test_util.h"

#include "base/base64.h"
#include "screen_model/terminal.h"

#include <rezeded.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <unistd.h>

namespace pty_screen_daemon_test {

using namespace pty_test;
using screen_model::terminal::Terminal;

namespace {

std::string dump(const std::optional<json::object> &f) {
    return f ? json::serialize(*f) : "nothing";
}

bool installed(const char *path) { return ::access(path, X_OK) == 0; }

std::string b64_of(std::string_view bytes) {
    return base64::encode(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
}

std::string plain(Terminal &t) { return *t.format(REZEDED_FORMAT_PLAIN, 0, true, true); }

// The last `n` lines of a plain rendering.
std::string tail_lines(std::string s, size_t n) {
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    size_t at = s.size();
    for (size_t i = 0; i < n && at != std::string::npos && at > 0; ++i)
        at = s.rfind('\n', at - 1);
    return at == std::string::npos ? s : s.substr(at + 1);
}

// An owner attached to the PTY agent that feeds every output chunk, from
// sequence 1, into a reference terminal made like the model's.
class ScreenClient {
  public:
    ScreenClient(std::unique_ptr<ControlClient> c, uint16_t cols, uint16_t rows)
        : c_(std::move(c)), reference_(std::move(*Terminal::create(cols, rows))) {}

    ControlClient &control() { return *c_; }
    Terminal &reference() { return reference_; }
    uint64_t applied() const { return applied_; }

    bool attach(const std::string &extra = "") {
        if (!c_->send_line(pty_attach_line(uint64_t{0}, extra))) return false;
        for (;;) {
            auto f = c_->recv_json(30s);
            if (!f) return false;
            const auto tag = tag_of(*f);
            if (tag == "pty_snapshot") {
                for (const auto &o : f->at("output").as_array())
                    feed(o.as_object());
            } else if (tag == "pty_output") {
                feed(*f);
            } else if (tag == "live") {
                return true;
            }
        }
    }

    bool send(const std::string &line) { return c_->send_line(line); }
    bool type(std::string_view keys) {
        return send(R"({"t":"pty_input","b64":")" + b64_of(keys) + R"("})");
    }

    // The next frame that is not output, outputs fed on the way.
    std::optional<json::object> next(std::chrono::milliseconds t = 30s) {
        if (!held_.empty()) {
            auto f = std::move(held_.front());
            held_.pop_front();
            return f;
        }
        for (;;) {
            auto f = c_->recv_json(t);
            if (!f) return f;
            if (tag_of(*f) == "pty_output") {
                feed(*f);
                continue;
            }
            return f;
        }
    }

    // Reads on until the reference has applied output through `seq`,
    // holding other frames for `next`.
    bool catch_up(uint64_t seq) {
        while (applied_ < seq) {
            auto f = c_->recv_json(30s);
            if (!f) return false;
            if (tag_of(*f) == "pty_output")
                feed(*f);
            else
                held_.push_back(std::move(*f));
        }
        return true;
    }

    // The reply to request `id` (a "*_result" frame with that id).
    std::optional<json::object> reply(uint64_t id) {
        for (;;) {
            auto f = next();
            if (!f) return f;
            if (f->contains("id") && u64(f->at("id")) == id) return f;
        }
    }

    std::optional<json::object> screen(uint64_t id) {
        if (!send(R"({"t":"pty_screen","id":)" + std::to_string(id) + "}")) return std::nullopt;
        return reply(id);
    }

    std::optional<json::object> text(uint64_t id, uint64_t rows, const std::string &extra = "") {
        if (!send(R"({"t":"pty_text","id":)" + std::to_string(id) + R"(,"rows":)" +
                  std::to_string(rows) + extra + "}"))
            return std::nullopt;
        return reply(id);
    }

    // Polls "pty_screen" until its text holds `needle`; the last screen.
    std::optional<json::object> screen_until(std::string_view needle, uint64_t &id) {
        for (int i = 0; i < 1'000; ++i) {
            auto r = screen(++id);
            if (!r) return r;
            if (r->contains("screen")) {
                const auto &s = r->at("screen").as_object();
                Terminal fresh = replay(s);
                if (plain(fresh).find(needle) != std::string::npos) return r;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    static Terminal replay(const json::object &screen) {
        Terminal fresh =
            std::move(*Terminal::create(static_cast<uint16_t>(u64(screen.at("cols"))),
                                        static_cast<uint16_t>(u64(screen.at("rows")))));
        fresh.write(b64_bytes(screen.at("b64")));
        fresh.write(b64_bytes(screen.at("continuationB64")));
        return fresh;
    }

    // A repaint, replayed into a fresh terminal, equals the reference at
    // the repaint's through sequence.
    void expect_repaint_matches(const json::object &screen) {
        const uint64_t through = u64(screen.at("throughSeq"));
        ASSERT_TRUE(catch_up(through));
        ASSERT_EQ(applied_, through) << "the reference ran ahead: output arrived past the capture";
        Terminal fresh = replay(screen);
        EXPECT_EQ(plain(fresh), plain(reference_));
        EXPECT_EQ(*fresh.cursor(), *reference_.cursor());
        EXPECT_EQ(*fresh.alternate_active(), *reference_.alternate_active());
        EXPECT_EQ(screen.at("alternate").as_bool(), *reference_.alternate_active());
    }

    // Feeds output until the reference's last lines are `tail`, then
    // settles: a loaded machine can pause between a command's echo and its
    // output for longer than any quiet spell.
    bool settle_until(std::string_view tail) {
        const size_t n = static_cast<size_t>(std::count(tail.begin(), tail.end(), '\n')) + 1;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (tail_lines(plain(reference_), n) != tail) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto f = c_->recv_json(1s);
            if (!f) continue;
            if (tag_of(*f) == "pty_output")
                feed(*f);
            else
                held_.push_back(std::move(*f));
        }
        settle();
        return true;
    }

    // Waits until no output arrives for `quiet`, feeding what comes.
    void settle(std::chrono::milliseconds quiet = 300ms) {
        for (;;) {
            auto f = c_->recv_json(quiet);
            if (!f) return;
            if (tag_of(*f) == "pty_output")
                feed(*f);
            else
                held_.push_back(std::move(*f));
        }
    }

  private:
    void feed(const json::object &o) {
        const uint64_t seq = u64(o.at("seq"));
        if (seq != applied_ + 1) {
            ADD_FAILURE() << "output " << seq << " after " << applied_;
            return;
        }
        reference_.write(b64_bytes(o.at("b64")));
        applied_ = seq;
    }

    std::unique_ptr<ControlClient> c_;
    Terminal reference_;
    uint64_t applied_ = 0;
    std::deque<json::object> held_;
};

// The agent's environment. The shell, the editor and the pager keep their
// history files under HOME: a directory inside the daemon's own, so that
// they go with it and two runs never share them.
std::string agent_env(const Daemon &d) {
    const std::string home = d.dir() + "/home";
    std::error_code ec;
    std::filesystem::create_directory(home, ec);
    EXPECT_FALSE(ec) << home << ": " << ec.message();
    return R"({"PATH":"/usr/bin:/bin","TERM":"xterm-256color","HOME":)" + json_quoted(home) + "}";
}

std::unique_ptr<ScreenClient> spawn_screen(Daemon &d, const std::vector<std::string> &argv,
                                           uint16_t cols = 80, uint16_t rows = 24,
                                           const std::string &attach_extra = "") {
    auto c = become_owner(d);
    if (!c) return nullptr;
    if (!c->send_line(pty_spawn_line(argv, agent_env(d),
                                     R"("cols":)" + std::to_string(cols) + R"(,"rows":)" +
                                         std::to_string(rows))))
        return nullptr;
    auto r = c->recv_json();
    EXPECT_TRUE(r && tag_of(*r) == "spawned") << dump(r);
    if (!r || tag_of(*r) != "spawned") return nullptr;
    auto client = std::make_unique<ScreenClient>(std::move(c), cols, rows);
    if (!client->attach(attach_extra)) return nullptr;
    return client;
}

} // namespace

TEST(PtyScreenModel, ShellTextLinesAndWaitsAcrossTrimming) {
    if (!installed("/usr/bin/bash")) GTEST_SKIP() << "bash is not installed";
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->type("PS1='$ '\r"));
    uint64_t id = 0;

    // A wait for text the shell prints later.
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":900,"needle":"MARK-ONE"})"));
    const uint64_t lines = 20'000;
    ASSERT_TRUE(s->type("for i in $(seq 1 " + std::to_string(lines) +
                        "); do echo \"line $i\"; done; echo MARK-\"ONE\"\r"));
    auto found = s->reply(900);
    ASSERT_TRUE(found) << d->stderr_text();
    ASSERT_TRUE(found->contains("epoch")) << dump(found);
    const uint64_t epoch = u64(found->at("epoch"));
    const uint64_t mark_line = u64(found->at("line"));
    ASSERT_TRUE(s->settle_until("MARK-ONE\n$")) << tail_lines(plain(s->reference()), 3);

    // Plain text: the last rows, cut with the truncated flag.
    auto t = s->text(++id, 3);
    ASSERT_TRUE(t && t->contains("text")) << dump(t);
    const auto &text = t->at("text").as_object();
    EXPECT_TRUE(text.at("truncated").as_bool());
    EXPECT_EQ(std::string(text.at("text").as_string()),
              "line " + std::to_string(lines) + "\nMARK-ONE\n$");

    // Indexed: numbered lines, the found wait's line among them.
    auto indexed = s->text(++id, 5, R"(,"indexed":true)");
    ASSERT_TRUE(indexed && indexed->contains("lines")) << dump(indexed);
    const auto &l = indexed->at("lines").as_object();
    EXPECT_EQ(u64(l.at("epoch")), epoch);
    const auto &texts = l.at("lines").as_array();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(std::string(texts[3].as_string()), "MARK-ONE");
    EXPECT_EQ(u64(l.at("from")) + 3, mark_line);
    const uint64_t end = u64(l.at("end"));

    // After a cursor: the lines printed since, even when much has scrolled.
    ASSERT_TRUE(s->type("seq 1 3\r"));
    ASSERT_TRUE(s->settle_until("3\n$")) << tail_lines(plain(s->reference()), 3);
    auto after = s->text(++id, 10,
                         R"(,"indexed":true,"after":{"epoch":)" + std::to_string(epoch) +
                             R"(,"line":)" + std::to_string(end - 1) + "}");
    ASSERT_TRUE(after && after->contains("lines")) << dump(after);
    {
        const auto &a = after->at("lines").as_object();
        EXPECT_EQ(u64(a.at("epoch")), epoch);
        EXPECT_FALSE(a.at("truncated").as_bool());
        std::vector<std::string> got;
        for (const auto &v : a.at("lines").as_array())
            got.emplace_back(v.as_string());
        EXPECT_EQ(got, (std::vector<std::string>{"$ seq 1 3", "1", "2", "3", "$"}));
    }

    // A cursor whose lines were trimmed away since: truncated, from later.
    ASSERT_TRUE(s->type("seq 1 " + std::to_string(lines) + "\r"));
    ASSERT_TRUE(s->settle_until(std::to_string(lines) + "\n$"))
        << tail_lines(plain(s->reference()), 3);
    auto trimmed = s->text(++id, 10,
                           R"(,"indexed":true,"after":{"epoch":)" + std::to_string(epoch) +
                               R"(,"line":)" + std::to_string(end) + "}");
    ASSERT_TRUE(trimmed && trimmed->contains("lines")) << dump(trimmed);
    {
        const auto &a = trimmed->at("lines").as_object();
        EXPECT_EQ(u64(a.at("epoch")), epoch) << "trimming keeps the epoch";
        EXPECT_TRUE(a.at("truncated").as_bool());
        EXPECT_GT(u64(a.at("from")), end);
        EXPECT_GT(u64(a.at("first")), end);
    }

    // The screen, replayed, equals the reference at its through sequence.
    auto screen = s->screen(++id);
    ASSERT_TRUE(screen && screen->contains("screen")) << dump(screen);
    s->expect_repaint_matches(screen->at("screen").as_object());

    // A wait for text printed just before the exit is found, not "exited".
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":901,"needle":"BYE-NOW"})"));
    ASSERT_TRUE(s->type("echo BYE-\"NOW\"; exit\r"));
    auto bye = s->reply(901);
    ASSERT_TRUE(bye);
    EXPECT_TRUE(bye->contains("line")) << dump(bye);
    EXPECT_EQ(d->stderr_text().find("screen model is stale"), std::string::npos)
        << d->stderr_text();
}

TEST(PtyScreenModel, EditorOnTheAlternateScreenRepaintsAndLeavesThePrimaryNumbered) {
    if (!installed("/usr/bin/vim")) GTEST_SKIP() << "vim is not installed";
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const std::string file = d->dir() + "/known.txt";
    {
        std::ofstream out(file);
        for (int i = 1; i <= 100; ++i)
            out << "known line " << i << " \tof the file\n";
    }
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"});
    ASSERT_TRUE(s);
    uint64_t id = 0;
    // The wait goes first: one asked after its text was printed would take
    // that text as seen.
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":500,"needle":"before-editor"})"));
    ASSERT_TRUE(s->type("PS1='$ '; echo before-\"editor\"\r"));
    auto before = s->reply(500);
    ASSERT_TRUE(before && before->contains("epoch")) << dump(before);
    const uint64_t epoch = u64(before->at("epoch"));

    ASSERT_TRUE(s->type("vim -u NONE -N -n " + file + "\r"));
    auto shown = s->screen_until("known line 20", id);
    ASSERT_TRUE(shown) << d->stderr_text();
    s->settle();
    auto screen = s->screen(++id);
    ASSERT_TRUE(screen && screen->contains("screen"));
    EXPECT_TRUE(screen->at("screen").at("alternate").as_bool());
    s->expect_repaint_matches(screen->at("screen").as_object());

    // A reattach repaints the same screen.
    {
        ASSERT_TRUE(s->send(pty_attach_line(std::nullopt, R"("screen":true)")));
        std::optional<json::object> snap;
        for (;;) {
            auto f = s->next();
            ASSERT_TRUE(f);
            if (tag_of(*f) == "pty_snapshot") snap = f;
            if (tag_of(*f) == "live") break;
        }
        ASSERT_TRUE(snap);
        ASSERT_TRUE(snap->contains("screen")) << dump(snap);
        Terminal fresh = ScreenClient::replay(snap->at("screen").as_object());
        EXPECT_NE(plain(fresh).find("known line 20"), std::string::npos);
        EXPECT_TRUE(*fresh.alternate_active());
    }

    // A resize under the editor: the model follows, the editor redraws, and
    // the model's screen equals the reference resized where the client sent
    // the resize (nothing is in flight: the editor waits for a key).
    s->settle();
    ASSERT_TRUE(s->reference().resize(100, 30));
    ASSERT_TRUE(s->send(R"({"t":"pty_resize","cols":100,"rows":30})"));
    bool redrawn = false;
    for (int i = 0; i < 500 && !redrawn; ++i) {
        auto r = s->screen(++id);
        ASSERT_TRUE(r);
        if (r->contains("screen") && u64(r->at("screen").at("cols")) == 100) {
            Terminal fresh = ScreenClient::replay(r->at("screen").as_object());
            redrawn = plain(fresh).find("known line 28") != std::string::npos;
        }
        if (!redrawn) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(redrawn);
    s->settle();
    auto resized = s->screen(++id);
    ASSERT_TRUE(resized && resized->contains("screen")) << dump(resized);
    EXPECT_EQ(u64(resized->at("screen").at("rows")), 30u);
    EXPECT_TRUE(resized->at("screen").at("alternate").as_bool());
    s->expect_repaint_matches(resized->at("screen").as_object());

    ASSERT_TRUE(s->type(":q\r"));
    ASSERT_TRUE(s->screen_until("$ ", id)) << "the editor quit";
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":501,"needle":"after-editor"})"));
    ASSERT_TRUE(s->type("echo after-editor\r"));
    auto after = s->reply(501);
    ASSERT_TRUE(after && after->contains("epoch")) << dump(after);
    EXPECT_EQ(u64(after->at("epoch")), epoch) << "the primary numbering survived the editor";
    auto indexed = s->text(++id, 50, R"(,"indexed":true)");
    ASSERT_TRUE(indexed && indexed->contains("lines"));
    EXPECT_FALSE(indexed->at("lines").at("alternate").as_bool());
}

// An owner that asked for the exit's screen gets, with "pty_exit", the
// screen, the text and the numbered lines of the end, each through the last
// output: the screen replayed equals the reference fed every output.
TEST(PtyScreenModel, TheExitCarriesTheScreenTextAndLinesOfTheEnd) {
    if (!installed("/usr/bin/bash")) GTEST_SKIP() << "bash is not installed";
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"}, 80, 24,
                          R"("exitScreen":true)");
    ASSERT_TRUE(s);
    // A wait starts the numbering of lines. It goes before the input that
    // prints its needle, and the needle is not in the echoed command line.
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":1,"needle":"numbered-from-here"})"));
    ASSERT_TRUE(s->type("PS1='$ '; echo numbered-\"from\"-here\r"));
    auto numbered = s->reply(1);
    ASSERT_TRUE(numbered && numbered->contains("line")) << dump(numbered);
    ASSERT_TRUE(
        s->type("seq -f 'row %g' 1 40; printf '\\033[1;31mred\\033[0m\\tend\\n'; exit 7\r"));

    std::optional<json::object> exit;
    while ((exit = s->next()) && tag_of(*exit) != "pty_exit") {
    }
    ASSERT_TRUE(exit) << d->stderr_text();
    EXPECT_EQ(u64(exit->at("code")), 7u);
    ASSERT_TRUE(exit->contains("screen") && exit->contains("text") && exit->contains("lines"))
        << dump(exit) << d->stderr_text();
    const uint64_t last = s->applied();

    const auto &screen = exit->at("screen").as_object();
    EXPECT_EQ(u64(screen.at("throughSeq")), last);
    EXPECT_FALSE(screen.at("alternate").as_bool());
    s->expect_repaint_matches(screen);

    const auto &text = exit->at("text").as_object();
    EXPECT_EQ(u64(text.at("throughSeq")), last);
    EXPECT_EQ(std::string(text.at("text").as_string()),
              tail_lines(plain(s->reference()), 24 + 5'000));

    const auto &lines = exit->at("lines").as_object();
    EXPECT_EQ(u64(lines.at("throughSeq")), last);
    std::vector<std::string> got;
    for (const auto &v : lines.at("lines").as_array())
        got.emplace_back(v.as_string());
    auto at = std::find(got.begin(), got.end(), "row 1");
    ASSERT_NE(at, got.end()) << json::serialize(lines);
    for (int i = 1; i <= 40; ++i, ++at) {
        ASSERT_NE(at, got.end());
        EXPECT_EQ(*at, "row " + std::to_string(i));
    }
    ASSERT_NE(at, got.end());
    EXPECT_EQ(*at, "red     end") << "the tab is kept as the cells it moved over";
    EXPECT_EQ(d->stderr_text().find("screen model is stale"), std::string::npos)
        << d->stderr_text();
}

// A wait asked after its needle was printed (the input that printed it
// raced ahead of the wait) takes that text as seen: it is answered by the
// exit, once, and never left without an answer. A cursor from the numbered
// lines reaches text printed before the wait. A wait asked after the exit
// is answered too.
TEST(PtyScreenModel, AWaitAskedAfterItsTextIsAnsweredByTheExitOrFromACursor) {
    if (!installed("/usr/bin/bash")) GTEST_SKIP() << "bash is not installed";
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->type("PS1='$ '; echo printed-\"before\"-wait\r"));
    uint64_t id = 0;
    // A screen read is answered after every output the model was given
    // before it: from here the model holds the text.
    ASSERT_TRUE(s->screen_until("printed-before-wait\n$", id));

    // The first wait starts the numbering. A read queued behind it is
    // answered after the wait's first search, so a wait reply that does not
    // come before the read's was not given for the text already there.
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":1,"needle":"printed-before-wait"})"));
    const uint64_t read_id = 100;
    ASSERT_TRUE(s->send(R"({"t":"pty_text","id":)" + std::to_string(read_id) +
                        R"(,"rows":10,"indexed":true})"));
    // The reply to `want`, failing on any reply to wait 1 on the way.
    auto reply_before_wait_1 = [&](uint64_t want) -> std::optional<json::object> {
        for (;;) {
            auto f = s->next();
            if (!f) return f;
            if (!f->contains("id")) continue;
            const uint64_t got = u64(f->at("id"));
            if (got == want) return f;
            ADD_FAILURE() << "an early reply: " << dump(f);
        }
    };
    auto read = reply_before_wait_1(read_id);
    ASSERT_TRUE(read && read->contains("lines")) << dump(read);
    const auto &numbered = read->at("lines").as_object();
    const uint64_t epoch = u64(numbered.at("epoch"));
    const auto &texts = numbered.at("lines").as_array();
    const auto at = std::find(texts.begin(), texts.end(), json::value("printed-before-wait"));
    ASSERT_NE(at, texts.end()) << json::serialize(numbered);
    const uint64_t line = u64(numbered.at("from")) + uint64_t(at - texts.begin());

    // With a cursor of this numbering the text already there is found.
    ASSERT_TRUE(
        s->send(R"({"t":"pty_wait","id":2,"needle":"printed-before-wait","from":{"epoch":)" +
                std::to_string(epoch) + R"(,"line":)" + std::to_string(line) + "}}"));
    auto found = reply_before_wait_1(2);
    ASSERT_TRUE(found) << d->stderr_text();
    EXPECT_EQ(dump(found), R"({"t":"pty_wait_result","id":2,"epoch":)" + std::to_string(epoch) +
                               R"(,"line":)" + std::to_string(line) + "}");

    // The exit answers wait 1, once, before "pty_exit".
    ASSERT_TRUE(s->type("exit 7\r"));
    std::vector<std::string> waits;
    std::optional<json::object> f;
    while ((f = s->next()) && tag_of(*f) != "pty_exit")
        if (tag_of(*f) == "pty_wait_result") waits.push_back(dump(f));
    ASSERT_TRUE(f) << d->stderr_text();
    EXPECT_EQ(waits,
              std::vector<std::string>{R"({"t":"pty_wait_result","id":1,"declined":"exited"})"});

    // A wait asked after the exit ended the waits is answered all the same.
    ASSERT_TRUE(s->send(R"({"t":"pty_wait","id":3,"needle":"printed-before-wait"})"));
    auto late = s->reply(3);
    EXPECT_EQ(dump(late), R"({"t":"pty_wait_result","id":3,"declined":"exited"})");
}

TEST(PtyScreenModel, PagerAndColumnSwitchingRequests) {
    if (!installed("/usr/bin/less")) GTEST_SKIP() << "less is not installed";
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    const std::string file = d->dir() + "/long.txt";
    {
        std::ofstream out(file);
        for (int i = 1; i <= 5'000; ++i)
            out << "\x1b[3" << (i % 8) << "mpaged line " << i << "\x1b[0m\n";
    }
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->type("PS1='$ '; printf '\\033[?40h\\033[?3h'; echo cols-kept\r"));
    uint64_t id = 0;
    auto kept = s->screen_until("cols-kept\n", id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(u64(kept->at("screen").at("cols")), 80u) << "a program cannot switch columns";

    ASSERT_TRUE(s->type("less -R " + file + "\r"));
    ASSERT_TRUE(s->screen_until("paged line 20", id));
    ASSERT_TRUE(s->type("G"));
    ASSERT_TRUE(s->screen_until("paged line 5000", id));
    s->settle();
    auto screen = s->screen(++id);
    ASSERT_TRUE(screen && screen->contains("screen"));
    s->expect_repaint_matches(screen->at("screen").as_object());
    ASSERT_TRUE(s->type("q"));

    if (installed("/usr/bin/top")) {
        ASSERT_TRUE(s->type("top -d 60\r"));
        ASSERT_TRUE(s->screen_until("PID", id));
        s->settle(500ms);
        auto top = s->screen(++id);
        ASSERT_TRUE(top && top->contains("screen"));
        s->expect_repaint_matches(top->at("screen").as_object());
        ASSERT_TRUE(s->type("q"));
    }
    EXPECT_EQ(d->stderr_text().find("screen model is stale"), std::string::npos)
        << d->stderr_text();
}

// Bytes the parser skips inside a number (NUL, DEL, 0xA0-0xFF) do not hide
// a column-switching request from the guard: the daemon lives on and the
// model keeps the pseudo-terminal's width.
TEST(PtyScreenModel, SkippedBytesInsideAModeNumberNeitherCrashNorSwitchColumns) {
    auto d = start_agent_daemon();
    ASSERT_TRUE(d);
    auto s = spawn_screen(*d, {"/usr/bin/bash", "--norc", "--noprofile"});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->type("PS1='$ '; printf 'X\\x1b[?4\\x000;3h\\x1b[?4\\x000h\\x08after\\n"
                        "\\x1b[?4\\x7f0;3h\\x1b[?4\\xa00;3hcols-still\\n'\r"));
    uint64_t id = 0;
    auto kept = s->screen_until("cols-still\n", id);
    ASSERT_TRUE(kept) << d->stderr_text();
    EXPECT_EQ(u64(kept->at("screen").at("cols")), 80u) << "a program cannot switch columns";
    s->settle();
    auto screen = s->screen(++id);
    ASSERT_TRUE(screen && screen->contains("screen")) << d->stderr_text();
    EXPECT_EQ(u64(screen->at("screen").at("cols")), 80u);
    EXPECT_EQ(d->stderr_text().find("fatal signal"), std::string::npos) << d->stderr_text();
}

} // namespace pty_screen_daemon_test
