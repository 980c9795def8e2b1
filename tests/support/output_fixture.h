#pragma once
// The daemon's shared state with a real frame log, real outbound queues and
// an owner attached live, whose connection is one end of a socketpair: the
// test reads what the writer sends from the other end.

#include "server/state.h"
#include "support/daemon.h"
#include "support/stderr_capture.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

struct OutputFixture {
    // `prefix` names the temporary directory holding the frame log and the
    // captured standard error.
    explicit OutputFixture(std::string_view prefix);
    ~OutputFixture();
    OutputFixture(const OutputFixture &) = delete;
    OutputFixture &operator=(const OutputFixture &) = delete;

    server::State &state() { return shared->state; }

    // Starts the writer thread on the server's end, draining `receiver`.
    void run_writer();
    // Closes the owner's queue, which ends the writer once it has written
    // what was queued, and joins it.
    void stop_writer();

    TempDir tmp;
    StderrCapture err;
    server::StateRef shared;
    // The client's end of the socketpair.
    int client_fd = -1;
    std::optional<transport::platform::Stream> server_stream;
    server::OutboundSender sender;
    server::OutboundReceiver receiver;
    std::shared_ptr<output_credit::OutputCredit> credit;
    std::thread writer;
};

} // namespace test_support
