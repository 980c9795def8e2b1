#include "server/connection.h"

#include "base/base64.h"
#include "base/diag.h"
#include "base/thread.h"
#include "platform/net.h"
#include "server/output.h"
#include "server/pty_services.h"
#include "server/replay.h"
#include "server/send.h"
#include "server/shutdown.h"
#include "server/welcome.h"

#include <filesystem>
#include <unistd.h>

namespace server {

using proto::ClientFrame;
using proto::ServerFrame;

namespace {

McpPort mcp_port(const McpRef &mcp) {
    if (!mcp) return std::nullopt;
    return mcp->port();
}

ServerFrame reject(proto::RejectReason reason) { return ServerFrame{ServerFrame::Reject{reason}}; }

// Answers a refused connection, then keeps reading it: only "fence" is
// obeyed, every other line is ignored.
error::Status reject_and_drain(OutboundSender &sender, proto::RejectReason reason,
                               LineReader &reader, const StateRef &state, WritingHandle &handle,
                               output_credit::OutputCredit &credit) {
    if (!enqueue(sender, reject(reason)))
        return error::make(error::Kind::BrokenPipe, std::string(kWriterGone));
    for (;;) {
        auto line = read_control_line(reader);
        if (!line) return line.error();
        if (!*line) return {};
        auto frame = ClientFrame::deserialize(**line);
        if (frame && std::holds_alternative<ClientFrame::Fence>(frame->value))
            fence_and_exit(state, handle, credit);
    }
}

bool is_hex_digest(std::string_view d) {
    if (d.size() != 64) return false;
    for (const char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

class OwnerSession {
  public:
    OwnerSession(const ConnectionContext &ctx, OutboundSender &sender,
                 std::shared_ptr<output_credit::OutputCredit> credit,
                 std::shared_ptr<WritingHandle> handle)
        : ctx_(ctx), sender_(sender), credit_(std::move(credit)), handle_(std::move(handle)),
          reads_(ctx.state, credit_, sender.clone()), lists_(sender.clone()) {}
    OwnerSession(const OwnerSession &) = delete;
    OwnerSession &operator=(const OwnerSession &) = delete;

    error::Status dispatch(ClientFrame &frame) {
        return std::visit([this](auto &f) { return on(f); }, frame.value);
    }

  private:
    error::Status on(ClientFrame::Hello &) { return {}; }

    error::Status on(ClientFrame::Spawn &f) {
        SpawnSender spawns = ctx_.spawns;
        return request_spawn(ctx_.state, spawns, sender_, f);
    }

    error::Status on(ClientFrame::Attach &f) {
        reads_.settle();
        return replay_attach(ctx_.state, sender_, credit_, handle_, f);
    }

    error::Status on(ClientFrame::Send &f) {
        if (f.line.empty() || f.line.size() > kMaxSendLineBytes ||
            f.line.find_first_of("\r\n") != std::string::npos)
            return error::invalid_data(std::string(kBadSendPayload));
        std::shared_ptr<AgentStdin> stdin_handle;
        StdinLine line;
        line.text = std::move(f.line);
        {
            std::scoped_lock lock(ctx_.state->mutex);
            State &s = ctx_.state->state;
            if (s.pipe_agent && !s.pipe_agent->exit) stdin_handle = s.pipe_agent->stdin_handle;
            if (stdin_handle) {
                auto reserved = reserve_send(s, line.text);
                if (!reserved) return {};
                line.reserved = *reserved;
                line.drops_seen = stdin_handle->drops();
            }
        }
        // Printed with the state lock released: a standard error nobody
        // drains blocks this write, and a client must not be able to wedge
        // the whole daemon by sending lines it knows will be dropped.
        if (!stdin_handle) {
            diag::line("dorvane: dropping send with no live agent; client will resend\n");
            return {};
        }
        auto fate = std::make_shared<LineFate>();
        line.fate = fate;
        auto handed = stdin_handle->push(line);
        if (!handed) {
            {
                std::scoped_lock lock(ctx_.state->mutex);
                give_back(ctx_.state->state, line);
            }
            line_not_written(line, handed.error());
            return {};
        }
        if (*handed == StdinHanded::Dropped) {
            // A welcome that gave up on the lines on their way to the agent
            // left this one out too; it said so, and the client resends.
            {
                std::scoped_lock lock(ctx_.state->mutex);
                give_back(ctx_.state->state, line);
            }
            if (line.fate) line.fate->not_written();
            return {};
        }
        if (*handed == StdinHanded::Written) {
            const uint64_t seq = line_written(*ctx_.state, std::move(line));
            return enqueue(sender_, ServerFrame{ServerFrame::Sent{seq}});
        }
        // The next frame is read only once this line's fate is known, so its
        // "sent" comes before the replies to later frames. The writer logs
        // the line once the agent's pipe has taken it whole. The agent may
        // not be reading: the socket is watched meanwhile, so that a client
        // that leaves is still seen and its owner slot freed; its line stays
        // queued and is logged if the agent ever takes it. A client that has
        // only stopped sending has not left: it still reads this "sent".
        const auto outcome = fate->wait(handle_->stream.fd());
        if (outcome.seen != LineFate::Seen::Written) return {};
        return enqueue(sender_, ServerFrame{ServerFrame::Sent{outcome.seq}});
    }

    error::Status on(ClientFrame::Ack &f) {
        std::scoped_lock lock(ctx_.state->mutex);
        State &s = ctx_.state->state;
        if (f.rx > s.log.hwm(framelog::Dir::Rx) || f.tx > s.log.hwm(framelog::Dir::Tx) ||
            (f.stderr_seq && *f.stderr_seq > s.stderr_hwm()))
            return error::invalid_data(std::string(kAckTooHigh));
        if (auto st = s.log.truncate_upto(f.rx, f.tx); !st) {
            pause(s, kPauseSourceClient, proto::PauseReason::Storage, s.log.used(), s.log.quota());
            return {};
        }
        if (f.stderr_seq) s.stderr_ring.truncate_upto(*f.stderr_seq);
        resume(s, kPauseSourceClient);
        s.pause_gate->notify();
        return {};
    }

    error::Status on(ClientFrame::Fence &) { fence_and_exit(ctx_.state, *handle_, *credit_); }

    error::Status on(ClientFrame::McpUpstream &f) {
        if (!ctx_.mcp) {
            diag::line("dorvane: no MCP forwarder to redirect\n");
            return {};
        }
        std::optional<mcp::Address> upstream;
        if (f.port) upstream = mcp::Address::localhost_v4(*f.port);
        if (auto st = ctx_.mcp->set_upstream(upstream); !st) {
            diag::line("dorvane: refusing MCP upstream redirect: " + st.error().text() + "\n");
            return {};
        }
        return enqueue(sender_, ServerFrame{ServerFrame::McpReady{}});
    }

    error::Status on(ClientFrame::PtyAttach &f) {
        reads_.settle();
        if (auto st = replay_pty_attach(ctx_.state, sender_, credit_, handle_, f); !st) return st;
        reads_.went_live();
        return {};
    }

    error::Status applied(std::optional<uint64_t> seq) {
        if (!seq) return {};
        return enqueue(sender_, ServerFrame{ServerFrame::PtyApplied{*seq}});
    }

    error::Status on(ClientFrame::PtyInput &f) {
        auto bytes = base64::decode(f.b64);
        if (!bytes) return bytes.error();
        return applied(apply_pty_action(ctx_.state, PtyPlainAction{std::move(*bytes)}));
    }

    error::Status on(ClientFrame::PtyResize &f) {
        return applied(
            apply_pty_action(ctx_.state, PtyPlainAction{PtyResizeAction{f.cols, f.rows}}));
    }

    error::Status on(ClientFrame::PtyAction &f) {
        if (!ordered_producer_is_valid(f.producer_id) || f.seq == 0 || f.seq == UINT64_MAX ||
            !is_hex_digest(f.digest))
            return error::invalid_data(std::string(kBadOrderedIdentity));
        // Hex in either case names the same digest.
        std::string digest = f.digest;
        for (char &c : digest)
            if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        pty::OrderedActionBody body = pty::OrderedInvalid{};
        if (const auto *in = std::get_if<proto::PtyAction::Input>(&f.action.value)) {
            if (auto bytes = base64::decode(in->b64)) body = pty::OrderedInput{std::move(*bytes)};
        } else {
            const auto &r = std::get<proto::PtyAction::Resize>(f.action.value);
            body = pty::OrderedResize{r.cols, r.rows};
        }
        std::shared_ptr<pty::LockedPty> runtime;
        {
            std::scoped_lock lock(ctx_.state->mutex);
            ctx_.state->state.ordered_results = true;
            runtime = ctx_.state->state.pty_runtime;
        }
        ServerFrame::PtyActionResult result;
        result.producer_id = f.producer_id;
        result.seq = f.seq;
        // Held until the answer is queued: the worker may apply the action
        // as soon as it is submitted, and its result must not reach the
        // client before this answer.
        std::scoped_lock answering(ctx_.state->ordered_answers);
        if (!runtime || !runtime->runtime) {
            result.status = proto::PtyActionStatus::Rejected;
            result.code = proto::PtyActionCode::SessionMismatch;
        } else {
            std::scoped_lock lock(runtime->mutex);
            const auto out = runtime->runtime->submit_ordered_action(f.producer_id, f.seq, digest,
                                                                     body, f.seen_output_seq);
            result.status = out.status;
            result.code = out.code;
            result.expected_seq = out.expected_seq;
            result.server_order = out.server_order;
            result.input_bytes = out.input_bytes;
        }
        return enqueue(sender_, ServerFrame{std::move(result)});
    }

    error::Status on(ClientFrame::PtyContinue &) {
        continue_pty(ctx_.state);
        return {};
    }

    error::Status on(ClientFrame::PtyScreen &f) { return reads_.start(ScreenRead{}, f.id); }

    error::Status on(ClientFrame::PtyText &f) { return reads_.start(text_request(f), f.id); }

    error::Status on(ClientFrame::PtyWait &f) {
        return reads_.request_wait(f.id, f.from, f.needle);
    }

    error::Status on(ClientFrame::PtyWaitCancel &f) { return reads_.cancel_wait(f.id); }

    error::Status on(ClientFrame::ProcessList &f) { return lists_.request(f.id, ctx_.state); }

    const ConnectionContext &ctx_;
    OutboundSender &sender_;
    std::shared_ptr<output_credit::OutputCredit> credit_;
    std::shared_ptr<WritingHandle> handle_;
    LiveScreenReads reads_;
    ProcessLists lists_;
};

} // namespace

SlotGuard::~SlotGuard() {
    if (mcp_) {
        if (auto st = mcp_->request_park(); !st)
            diag::line("dorvane: failed to park the MCP forwarder on owner loss: " +
                       st.error().text() + "\n");
    }
    std::shared_ptr<output_credit::OutputCredit> credit;
    {
        std::scoped_lock lock(state_->mutex);
        State &s = state_->state;
        s.owner_attached = false;
        s.pty_attach_choices.reset();
        wake_owner_writer(s);
        s.owner_sender.reset();
        s.owner_socket.reset();
        credit = std::exchange(s.owner_credit, nullptr);
        // The connection's writer may still be writing the replies to the
        // frames it read, to a client that only stopped sending: they are
        // written while it takes them.
        if (credit) credit->end_draining();
        s.resync.reset();
        s.replay.reset();
        s.live = false;
        if (s.pool_claim) exit_unclaimed_pool(s);
        if (s.detached) s.detached->owner_detached();
    }
}

error::Status handle_client(transport::platform::Stream stream, const ConnectionContext &ctx) {
    auto read_dup = stream.try_clone();
    if (!read_dup) return read_dup.error();
    auto write_dup = stream.try_clone();
    if (!write_dup) return write_dup.error();
    auto handle = std::make_shared<WritingHandle>(std::move(*write_dup));
    auto [sender, receiver] = queue::bounded<Outbound>(kOutboundCapacity);
    std::shared_ptr<output_credit::OutputCredit> credit;
    {
        std::scoped_lock lock(ctx.state->mutex);
        credit = output_credit::OutputCredit::make(ctx.state->state.client_stall,
                                                   ctx.state->state.replay_stall);
    }
    // Held weakly: a credit kept beyond its connection (a fence's) must
    // keep no descriptor of the socket open, nor look at a number reused.
    credit->watch_send_queue([weak = std::weak_ptr<WritingHandle>(handle)] {
        std::optional<uint64_t> queued;
        if (auto h = weak.lock())
            if (auto n = platform::net::send_queue_bytes(h->stream.fd())) queued = *n;
        return queued;
    });
    {
        auto writer =
            thread::spawn_unnamed(kClientWriterThread, [handle, receiver = std::move(receiver),
                                                        credit, state = ctx.state]() mutable {
                writer_thread(std::move(handle), std::move(receiver), std::move(credit),
                              std::move(state));
            });
        if (!writer) {
            // Said here: the connection would otherwise end without a word,
            // its client reading only the end of the stream.
            diag::line(std::string(kMsgNoClientThread) + writer.error().text() + "\n");
            return {};
        }
        // The writer ends once every sender is gone and the queue is
        // drained, or at its first write error; nobody waits for it.
        writer->detach();
    }
    LineReader reader(read_dup->fd());

    auto first = read_control_line(reader);
    if (!first || !*first) return {};
    auto frame = ClientFrame::deserialize(**first);
    if (!frame) return {};
    const auto *hello = std::get_if<ClientFrame::Hello>(&frame->value);
    if (!hello) return {};
    if (hello->token != ctx.token) {
        (void)enqueue(sender, reject(proto::RejectReason::Auth));
        return {};
    }
    if (hello->probe) {
        if (hello->proto == kProtocolVersion)
            (void)enqueue(sender, probe_welcome(ctx.state, mcp_port(ctx.mcp)));
        else
            (void)enqueue(sender, reject(proto::RejectReason::Proto));
        return {};
    }
    if (hello->proto != kProtocolVersion)
        return reject_and_drain(sender, proto::RejectReason::Proto, reader, ctx.state, *handle,
                                *credit);
    {
        std::unique_lock lock(ctx.state->mutex);
        State &s = ctx.state->state;
        if (s.owner_attached) {
            lock.unlock();
            return reject_and_drain(sender, proto::RejectReason::Busy, reader, ctx.state, *handle,
                                    *credit);
        }
        s.owner_attached = true;
        s.ordered_results = false;
        s.owner_credit = credit;
        if (s.detached) s.detached->owner_attached();
        if (s.pool_claim) s.pool_claim->mark_attached();
    }
    SlotGuard slot(ctx.state, ctx.mcp);
    // A line an earlier owner sent may still be on its way to the agent:
    // once written it is logged, and an owner whose welcome and replay came
    // before that would send it again. A deaf agent holds the welcome for
    // the client stall at most.
    const bool gave_up = wait_for_lines_in_flight(*ctx.state, handle->stream.fd());
    // The lines the welcome leaves out are dropped, and counted, in the very
    // step its marks are taken in: a line still logged meanwhile is neither.
    LeftOut left_out;
    auto welcome = current_welcome(ctx.state, mcp_port(ctx.mcp), [&](State &s) {
        if (gave_up) left_out = leave_out_lines_in_flight(s);
    });
    report_left_out(left_out);
    if (auto st = enqueue(sender, std::move(welcome)); !st) return st;
    diag::startup_trace("welcome");
    OwnerSession session(ctx, sender, credit, handle);

    for (;;) {
        auto line = read_control_line(reader);
        if (!line) return line.error();
        if (!*line) return {};
        auto next = ClientFrame::deserialize(**line);
        if (!next) return error::invalid_data(std::string(kMalformedFrame));
        if (auto st = session.dispatch(*next); !st) return st;
    }
}

} // namespace server
