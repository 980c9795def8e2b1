// Live screen reads and process lists of a connection, and the ordered
// producer check. Reads and waits decline until a screen model serves
// them; process lists serve a pipe-mode agent.
#include "server/pty_services.h"

#include "server/output.h"

namespace server {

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
        // agent's are not listed here, only through its controller once
        // lists of it are served. Only a pipe-mode agent whose exit is not
        // yet recorded still owns its pid.
        if (!s.host_scope && !s.pty_controller && s.pipe_agent && !s.pipe_agent->exit)
            root = s.pipe_agent->identity.pid;
    }
    return pipe_.request(id, root);
}

} // namespace server
