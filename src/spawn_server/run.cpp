// The spawn-server role: hello, the writer thread that owns standard
// output, and the request loop on standard input.
#include "spawn_server/spawn_server.h"

#include "base/diag.h"
#include "base/panic.h"
#include "base/thread.h"
#include "platform/signals.h"
#include "spawn_server/child.h"
#include "spawn_server/protocol.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace spawn_server {

namespace {

namespace wire = spawn_server::protocol;

// Builds the whole line first so that it goes out in one call, then aborts, so control never
// returns to the code that panicked.
void on_panic(std::string_view message) {
    std::string line = "spawn server panic: ";
    line.append(message);
    line.push_back('\n');
    platform::signals::write_raw(STDERR_FILENO, line.data(), line.size());
    std::abort();
}

// Rebuilds the error from its number alone, so the printed text carries nothing else the original
// held. An error without a number is passed through.
error::Error system_text(const error::Error &e) {
    if (e.os_errno() != 0) return error::Error::from_errno(e.os_errno());
    return e;
}

// What ended the request loop: nothing yet, or the status to return.
using Outcome = std::optional<int>;

// Gives status 2, which sets a malformed request apart from the 1 that run returns for stream and
// startup failures.
Outcome protocol_error(std::string_view message) {
    diag::line("spawn server protocol error: " + std::string(message) + "\n");
    return 2;
}

// An empty result keeps the request loop going; a value ends it with that status. A payload that
// cannot be decoded ends the server, while an unknown signal name only produces a line on standard
// error. The stdin case moves the payload out, so the frame's payload must not be used again until
// read_frame refills it.
Outcome act(const std::shared_ptr<Hub> &hub, wire::Frame &frame) {
    const uint8_t type = frame.type;
    const uint32_t id = frame.id;
    switch (type) {
    case wire::kSpawn: {
        auto spec = wire::decode_spawn(frame.payload);
        if (!spec) return protocol_error(wire::frame_error(type, id, spec.detail()));
        auto entry = std::make_shared<ChildEntry>();
        // The id is claimed before the child is started, so a request that reuses a live id ends
        // the loop without starting anything.
        if (!hub->insert(id, entry)) {
            return protocol_error(
                wire::frame_error(type, id, "spawn reuses the live id " + std::to_string(id)));
        }
        // A failure reported here concerns this one spawn: it is passed to fail_spawn under the
        // request's id, and the loop carries on.
        if (auto started = start_child(hub, entry, id, std::move(*spec)); !started)
            fail_spawn(*hub, id, "EAGAIN", started.error());
        return std::nullopt;
    }
    case wire::kStdin:
        request(*hub, id, StdinRequest{std::move(frame.payload)});
        break;
    case wire::kCloseStdin:
        request(*hub, id, CloseRequest{});
        break;
    case wire::kSignal: {
        const std::string name = wire::decode_signal_name(frame.payload);
        if (auto number = wire::signal_number(name)) {
            request(*hub, id, SignalRequest{*number});
        } else {
            diag::line(wire::unknown_signal_line(name));
        }
        break;
    }
    case wire::kPause:
    case wire::kResume:
    case wire::kStop: {
        auto stream = wire::decode_selector(frame.payload);
        if (!stream) return protocol_error(wire::frame_error(type, id, stream.detail()));
        const auto change = type == wire::kPause    ? StreamChange::Pause
                            : type == wire::kResume ? StreamChange::Resume
                                                    : StreamChange::Stop;
        change_stream(*hub, id, *stream, change);
        break;
    }
    case wire::kPing:
        // push_control does not wait for room, so a ping is answered without stalling the request
        // loop even when data has filled the outbox.
        hub->outbox().push_control(wire::pong_event(id));
        break;
    default:
        break; // the frame reader lets no other type through
    }
    return std::nullopt;
}

} // namespace

void install_panic_hook() { panic::set_hook(&on_panic); }

// Returns 0 when standard input ends, 1 when startup or reading fails, and 2 on a protocol error.
// A failed write does not come back through here: the writer thread ends the process itself.
int run() {
    install_panic_hook();

    // The copy gets a number of at least 3, clear of the standard descriptors, and close-on-exec
    // keeps it out of programs the process executes.
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        diag::line("spawn server cannot take stdout: " + error::Error::last_os_error().text() +
                   "\n");
        return 1;
    }
    auto hub = std::make_shared<Hub>();
    // Queued before the writer exists, so it is always the first frame.
    hub->outbox().push_control(wire::hello_event(::getpid()));

    // The lambda holds its own shared_ptr, so the outbox outlives run's local `hub` for as long as
    // the detached thread uses it.
    auto writer = thread::spawn("", [hub, out] {
        const error::Error e = write_forever(hub->outbox(), out);
        diag::line("spawn server stdout failed: " + e.text() + "\n");
        // The whole process ends here, whatever the other threads are
        // doing; static destructors must not run under them.
        ::_exit(1);
    });
    if (!writer) {
        diag::line("spawn server cannot start its writer: " + system_text(writer.error()).text() +
                   "\n");
        return 1;
    }
    writer->detach();

    wire::FdSource source(STDIN_FILENO);
    wire::Input input(source);
    // One frame serves every iteration, which lets read_frame reuse the payload's storage.
    wire::Frame frame;
    for (;;) {
        const auto r = wire::read_frame(input, frame);
        switch (r.status) {
        case wire::ReadStatus::End:
            return 0;
        case wire::ReadStatus::Failed:
            diag::line("spawn server stdin failed: " + r.error.text() + "\n");
            return 1;
        case wire::ReadStatus::ProtocolError:
            return *protocol_error(r.message);
        case wire::ReadStatus::Frame:
            break;
        }
        if (auto done = act(hub, frame)) return *done;
    }
}

} // namespace spawn_server
