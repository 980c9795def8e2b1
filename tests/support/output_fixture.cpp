/*
 * Builds a server state with an attached owner and runs the output writer against it on demand.
 * The state and the writer share one credit object and one bounded queue, and each gets its own
 * clone of the server's stream. Starting the writer moves the receiver away, so it can be started
 * once, and it must be stopped before the fixture goes, since destroying a joinable thread ends
 * the program.
 */
#include "support/output_fixture.h"

#include "server/output.h"

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

using namespace std::chrono_literals;

OutputFixture::OutputFixture(std::string_view prefix) : tmp(prefix), err(tmp.path() + "/stderr") {
    auto log = framelog::FrameLog::open(tmp.path(), 33'554'432, 100ms, 1s);
    if (!log) std::abort();
    shared = std::make_shared<server::SharedState>(server::State(std::move(*log)));
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    client_fd = fds[1];
    server_stream.emplace(fds[0]);
    auto [tx, rx] = queue::bounded<server::Outbound>(server::kOutboundCapacity);
    sender = std::move(tx);
    receiver = std::move(rx);
    credit = output_credit::OutputCredit::make(5s, 60s);
    server::State &s = shared->state;
    s.owner_attached = true;
    s.owner_credit = credit;
    s.owner_sender = sender;
    s.owner_socket = server_stream->try_clone().value();
    s.live = true;
}

OutputFixture::~OutputFixture() { ::close(client_fd); }

void OutputFixture::run_writer() {
    auto handle = std::make_shared<server::WritingHandle>(server_stream->try_clone().value());
    writer = std::thread(server::writer_thread, handle, std::move(receiver), credit, shared);
}

void OutputFixture::stop_writer() {
    {
        std::scoped_lock lock(shared->mutex);
        // The state and the fixture each hold a sender for the queue, so both are dropped before
        // the join.
        state().owner_sender.reset();
    }
    sender.reset();
    writer.join();
}

} // namespace test_support
