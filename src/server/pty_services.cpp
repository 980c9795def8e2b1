// The PTY services of a daemon that has no PTY runtime: every operation
// answers as the runtime's absence requires, through the same interfaces a
// runtime implements.
#include "server/pty_services.h"

#include "server/base64.h"
#include "server/output.h"

#include <thread>

namespace server {

std::variant<proto::ProcessIdentity, SpawnFailure> spawn_pty(const proto::SpawnSpec &,
                                                             const StateRef &) {
    return SpawnFailure{proto::SpawnFailureCode::Spawn,
                        "this dorvane has no terminal runtime to start a PTY agent"};
}

std::optional<uint64_t> apply_pty_action(const StateRef &, const PtyPlainAction &) {
    return std::nullopt;
}

void continue_pty(const StateRef &) {}

bool ordered_producer_is_valid(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return false;
        // C1 controls U+0080..U+009F are encoded C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9f) return false;
        }
    }
    return true;
}

error::Status replay_pty_attach(const StateRef &, OutboundSender &,
                                const std::shared_ptr<output_credit::OutputCredit> &,
                                std::shared_ptr<WritingHandle>,
                                const proto::ClientFrame::PtyAttach &) {
    return error::make(error::Kind::NotConnected, "this dorvane has no terminal to attach to");
}

std::optional<pty::RetainedCopy> retained_through(const pty::RetainedOutput &retained,
                                                  uint64_t barrier, uint64_t after) {
    const auto deadline = std::chrono::steady_clock::now() + kRetainedWait;
    while (retained.output_hwm() < barrier) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return retained.copy_following(after);
}

std::optional<proto::PtyScreenFrame> screen_for_reattach(pty::RetainedCopy &,
                                                         const pty::RetainedOutput &, bool) {
    // Without a screen model there is nothing to render.
    return std::nullopt;
}

proto::ServerFrame resync_snapshot(const pty::RetainedCopy &copy,
                                   const std::optional<proto::PtyScreenFrame> &screen, bool lean) {
    proto::ServerFrame::PtySnapshot snap;
    snap.alt_at_buffer_start = copy.snapshot.alt_at_buffer_start;
    snap.restore_at_buffer_start = copy.snapshot.restore;
    snap.output_start_seq = copy.snapshot.output_start_seq;
    snap.output_hwm = copy.snapshot.output_hwm;
    snap.screen = screen;
    std::vector<proto::PtyOutputFrame> output;
    output.reserve(copy.snapshot.chunks.size());
    for (const auto &c : copy.snapshot.chunks)
        output.push_back(proto::PtyOutputFrame{c.seq, base64_encode(c.bytes)});
    if (lean && screen)
        snap.covered = std::move(output);
    else
        snap.output = std::move(output);
    return proto::ServerFrame{std::move(snap)};
}

LiveScreenReads::LiveScreenReads(StateRef state,
                                 std::shared_ptr<output_credit::OutputCredit> credit,
                                 OutboundSender sender)
    : state_(std::move(state)), credit_(std::move(credit)), sender_(std::move(sender)),
      live_(true) {}

LiveScreenReads::~LiveScreenReads() = default;

void LiveScreenReads::settle() { live_ = false; }

void LiveScreenReads::went_live() { live_ = true; }

error::Status LiveScreenReads::start_screen(uint64_t id) {
    return enqueue(sender_, proto::ServerFrame{proto::ServerFrame::PtyScreenResult{
                                id, std::nullopt, proto::ScreenReadDecline::Unavailable}});
}

error::Status LiveScreenReads::start_text(uint64_t id, uint32_t) {
    return enqueue(sender_,
                   proto::ServerFrame{proto::ServerFrame::PtyTextResult{
                       id, std::nullopt, std::nullopt, proto::ScreenReadDecline::Unavailable}});
}

error::Status LiveScreenReads::start_lines(uint64_t id, uint32_t,
                                           std::optional<proto::LineCursorFrame>) {
    return start_text(id, 0);
}

error::Status LiveScreenReads::request_wait(uint64_t id, std::optional<proto::LineCursorFrame>,
                                            std::string_view) {
    return enqueue(sender_, proto::ServerFrame{proto::ServerFrame::PtyWaitResult{
                                id, std::nullopt, std::nullopt, proto::WaitDecline::Unavailable}});
}

error::Status LiveScreenReads::cancel_wait(uint64_t) {
    // No wait is ever pending without a runtime: nothing to answer.
    return {};
}

ProcessLists::ProcessLists(OutboundSender sender)
    : pipe_([sender = std::move(sender)](ProcessListReply reply) mutable {
          return enqueue(sender, proto::ServerFrame{std::move(reply)}).has_value();
      }) {}

error::Status ProcessLists::request(uint64_t id, const StateRef &state) {
    std::optional<uint32_t> root;
    if (id != 0) {
        std::scoped_lock lock(state->mutex);
        const State &s = state->state;
        // A host-scoped agent's processes live on the host, not here; a PTY
        // agent would be listed through its controller, which this build
        // has none of. Only a pipe-mode agent whose exit is not yet
        // recorded still owns its pid.
        if (!s.host_scope && !s.pty_controller && s.pipe_agent && !s.pipe_agent->exit)
            root = s.pipe_agent->identity.pid;
    }
    return pipe_.request(id, root);
}

} // namespace server
