#include "server/mcp.h"

#include "base/diag.h"
#include "base/thread.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace mcp {

using Clock = std::chrono::steady_clock;
using platform::fs::Fd;

namespace {

constexpr uint64_t kWakerToken = 0;
constexpr uint64_t kListenerToken = 1;
constexpr int kEventsPerPoll = 128;
// Reads per direction per servicing: at most 64 KiB before the worker
// turns to the next pair, so one busy connection cannot starve the rest.
constexpr int kReadBudget = 4;
constexpr int kAcceptsPerTurn = 64;
constexpr auto kAcceptRetry = std::chrono::milliseconds(20);

enum Interest : uint8_t { kNone = 0, kReadable = 1, kWritable = 2 };

uint64_t downstream_token(uint64_t id) { return 2 * id + 2; }
uint64_t upstream_token(uint64_t id) { return 2 * id + 3; }

error::Error closed() {
    return error::make(error::Kind::BrokenPipe, std::string(kForwarderClosed));
}

// Ends a stream that never relayed or has finished: both directions shut
// before the descriptor closes.
void discard(Fd &stream) {
    if (!stream) return;
    (void)::shutdown(stream.get(), SHUT_RDWR);
    stream.reset();
}

// A relay adds no delay that neither end asked for: without this, a small
// piece written while an earlier one is unacknowledged waits for the far
// end's delayed acknowledgement, tens of milliseconds a message when an end
// writes its message in pieces. A socket that refuses the option still
// relays, only slower, so a failure is not an error. Set again, it pushes
// out at once whatever a send with MSG_MORE left held.
void send_without_delay(int stream) {
    const int on = 1;
    (void)::setsockopt(stream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A waiting client that ended its side (or whose connection failed)
// before sending a byte: it has nothing to relay and no answer to wait
// for. Told by a peek, which leaves the bytes of a client that sent its
// request and then ended its side in place for the upstream. A client that
// sent bytes and then closed its socket altogether cannot be told from one
// that only ended its side without writing to it, so it keeps waiting.
bool left_without_a_byte(const Fd &stream) {
    for (;;) {
        char byte;
        const ssize_t n = ::recv(stream.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return false;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// The line that says why a pair is closed: the upstream `far`, then why.
std::string refusal_line(const Address &far, std::string_view why, std::string_view detail = {}) {
    std::string line(kUpstreamRefused);
    line += far.text();
    line += ": ";
    line += why;
    line += detail;
    line += '\n';
    return line;
}

} // namespace

std::optional<std::string> upstream_refusal(platform::net::OwnerLookups &owners, uid_t own_uid,
                                            const Address &far, const Address &ours) {
    using platform::net::SocketHolder;
    auto failed = [&](const error::Error &e) {
        return refusal_line(far, kOwnerLookupFailed, e.text());
    };
    auto judged = [&](uid_t uid) -> std::optional<std::string> {
        if (uid == own_uid) return std::nullopt;
        return refusal_line(far, kOwnedByUid,
                            std::to_string(uid) + std::string(kNotOwnUid) +
                                std::to_string(own_uid));
    };
    // The user a look at the upstream's end settles it for: the holder, or
    // the owner of the listener a queued connection waits in, where the
    // kernel tells. That listener is the one whose holder will accept the
    // connection, whatever device or address it has moved to since (a
    // listener can be bound to a device after it took connections), so
    // its owner decides without a look at the port's listeners.
    auto settled_by = [](const SocketHolder &h) -> std::optional<uid_t> {
        if (h.kind == SocketHolder::Kind::User) return h.uid;
        if (h.kind == SocketHolder::Kind::Queued) return h.listener_owner;
        return std::nullopt;
    };
    // The upstream's end as the upstream's process holds it. Until that
    // process accepts the connection from its listener's queue, no process
    // holds it, and this check comes as soon as the connection completes,
    // often before the accept.
    auto before = owners.socket_holder(far, ours);
    if (!before) return failed(before.error());
    if (const auto uid = settled_by(*before)) return judged(*uid);
    // Queued with no listener's owner told (its handshake under way, or a
    // kernel that does not tell): only the holder of a listener of the port
    // can take it, so any listener there that could have answered must be
    // this user's.
    auto listeners = owners.listener_owners(far);
    if (!listeners) return failed(listeners.error());
    for (uid_t uid : *listeners)
        if (uid != own_uid) return judged(uid);
    // Those listeners are the ones of this moment. Another user's listener
    // may have handed the connection over and closed between the two
    // lookups, or been missed by them, so the connection is looked at once
    // more: held by now, or its handshake done, its holder or its
    // listener's owner decides. Still queued with no owner told, it waited
    // all along in one listener that existed meanwhile and was therefore
    // among those just listed, whatever device that listener has been bound
    // to since: all this user's.
    auto after = owners.socket_holder(far, ours);
    if (!after) return failed(after.error());
    if (const auto uid = settled_by(*after)) return judged(*uid);
    if (after->kind == SocketHolder::Kind::Queued && before->kind == SocketHolder::Kind::Queued &&
        !listeners->empty())
        return std::nullopt;
    return refusal_line(far, kNoOwnerFound);
}

// One direction of a pair: bytes read from its source, waiting in the
// buffer until the destination takes them.
struct Direction {
    std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(kBufferBytes);
    size_t filled = 0;
    size_t written = 0; // never above filled
    bool eof = false;   // the source reached end of stream
    bool shut = false;  // the destination's write side is shut down

    bool drained() const { return written == filled; }
    bool finished() const { return eof && shut && drained(); }

    // Moves bytes from `source` to `destination` until one of them would
    // block, the source ends, or the read budget runs out (then the result
    // is true: call again without waiting for an event).
    error::Result<bool> pump(int source, int destination);
};

error::Result<bool> Direction::pump(int source, int destination) {
    int budget = kReadBudget;
    // Bytes handed over with MSG_MORE and not yet pushed out. A read that
    // fills the whole buffer with reads left to go says more follows at
    // once: the destination may then hold its bytes to send them with the
    // next in fewer, larger segments (sent one by one, the pieces of a bulk
    // transfer cost a fifth of its throughput). Whatever is held when the
    // pump stops is pushed out, so no delay outlives this call.
    bool holding = false;
    bool more = false;
    auto stop = [&](bool result) -> error::Result<bool> {
        if (holding) send_without_delay(destination);
        return result;
    };
    for (;;) {
        while (written < filled) {
            const ssize_t n = ::send(destination, buffer.get() + written, filled - written,
                                     MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n > 0) {
                written += static_cast<size_t>(n);
                holding = more;
            } else if (n == 0) {
                return error::make(error::Kind::WriteZero, std::string(kDestinationStopped));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return stop(false);
            } else if (errno != EINTR) {
                return error::Error::last_os_error();
            }
        }
        if (eof) {
            if (!shut) {
                (void)::shutdown(destination, SHUT_WR);
                shut = true;
            }
            return stop(false);
        }
        if (budget == 0) return stop(true);
        filled = written = 0;
        for (;;) {
            const ssize_t n = ::recv(source, buffer.get(), kBufferBytes, 0);
            if (n > 0) {
                filled = static_cast<size_t>(n);
                --budget;
                more = filled == kBufferBytes && budget > 0;
                break;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) return stop(false);
            if (errno != EINTR) return error::Error::last_os_error();
        }
    }
}

struct PendingConnection {
    Clock::time_point deadline;
    Fd stream; // non-blocking, not registered, never read (only peeked at)
};

struct Pair {
    Direction to_upstream;   // read from downstream, written to upstream
    Direction to_downstream; // read from upstream, written to downstream
    // Set while the connection to the upstream is in progress.
    std::optional<Clock::time_point> connect_deadline;
    Fd downstream;
    Fd upstream;
    uint8_t downstream_interest = kNone; // kNone: not registered
    uint8_t upstream_interest = kNone;
};

// The worker's state; only "dorvane-mcp-core" touches it.
class Core {
  public:
    Core(Fd poller, Fd listener, int waker, std::shared_ptr<detail::Shared> shared, Budgets budgets,
         std::unique_ptr<platform::net::OwnerLookups> owners)
        : poller_(std::move(poller)), listener_(std::move(listener)), waker_(waker),
          shared_(std::move(shared)), budgets_(budgets), own_uid_(::geteuid()),
          owners_(std::move(owners)) {}

    // Turns until a shut-down command, a dropped queue or a poll error.
    void run(queue::Receiver<Command> &commands);
    void close_pair(uint64_t id);
    void shut_down();

  private:
    int wait_ms(Clock::time_point now) const;
    // False when the worker is to end.
    bool take_commands(queue::Receiver<Command> &commands);
    void expire_pending(Clock::time_point now);
    void service(uint64_t id);
    bool set_interest(int fd, uint64_t token, uint8_t &registered, std::optional<uint8_t> wanted);
    void close_connect_expired(Clock::time_point now);
    void accept_connections();
    bool admit(const Fd &stream, const sockaddr_storage &peer, socklen_t peer_len);
    // Closes the waiting connections whose clients left without a byte.
    void drop_departed_waiting();
    // None when the upstream's end of a completed connection (the far end
    // `far` of `upstream`) is this user's; otherwise the line that says why
    // the pair is closed.
    std::optional<std::string> upstream_refusal(const Fd &upstream, const Address &far);
    void pair_waiting();

    std::deque<PendingConnection> pending_;
    std::optional<Clock::time_point> accept_retry_at_;
    std::optional<Address> upstream_;
    std::map<uint64_t, Pair> pairs_;
    uint64_t next_id_ = 0;
    // Pairs whose read budget ran out: serviced next turn without an event.
    // At most one entry per pair, so a few dozen at most.
    std::vector<uint64_t> ready_;
    std::vector<uint64_t> due_;
    Fd poller_;
    Fd listener_;
    int waker_;
    bool accept_pending_ = false;
    std::shared_ptr<detail::Shared> shared_;
    Budgets budgets_;
    uid_t own_uid_;
    // Asked on this thread for every newcomer, one socket or one port's
    // listeners at a time: microseconds, whatever the machine holds.
    std::unique_ptr<platform::net::OwnerLookups> owners_;
};

int Core::wait_ms(Clock::time_point now) const {
    if (accept_pending_ || !ready_.empty()) return 0;
    std::optional<Clock::time_point> earliest;
    auto consider = [&](Clock::time_point t) {
        if (!earliest || t < *earliest) earliest = t;
    };
    // Every pending connection waits equally long, so the oldest expires
    // first.
    if (!pending_.empty()) consider(pending_.front().deadline);
    if (accept_retry_at_) consider(*accept_retry_at_);
    for (const auto &[id, pair] : pairs_)
        if (pair.connect_deadline) consider(*pair.connect_deadline);
    if (!earliest) return -1;
    if (*earliest <= now) return 0;
    // Rounded up: waking before the deadline would only spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*earliest - now).count();
    return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

void Core::run(queue::Receiver<Command> &commands) {
    std::array<epoll_event, kEventsPerPoll> events{};
    for (;;) {
        int n = ::epoll_wait(poller_.get(), events.data(), kEventsPerPoll, wait_ms(Clock::now()));
        if (n < 0) {
            if (errno != EINTR) {
                shut_down();
                return;
            }
            n = 0;
        }
        // The waker is emptied before the commands are taken, never after:
        // a command sent after that look comes with a wake the next wait
        // sees, where emptying it later would swallow that wake (the wait
        // finds the counter at zero and reports nothing) and leave the
        // command waiting for some other event.
        // Emptied so that its counter never fills; wakes are edges.
        for (int i = 0; i < n; ++i)
            if (events[static_cast<size_t>(i)].data.u64 == kWakerToken) {
                uint64_t count;
                (void)!::read(waker_, &count, sizeof count);
            }
        if (!take_commands(commands)) return;
        expire_pending(Clock::now());

        // The pairs to service this turn, in ascending id: those left ready
        // by the last turn and those with an event. Kept in vectors that keep
        // their storage, so a turn allocates nothing.
        due_.assign(ready_.begin(), ready_.end());
        ready_.clear();
        for (int i = 0; i < n; ++i) {
            const uint64_t token = events[static_cast<size_t>(i)].data.u64;
            if (token == kListenerToken)
                accept_pending_ = true;
            else if (token != kWakerToken)
                due_.push_back((token - 2) / 2);
        }
        std::sort(due_.begin(), due_.end());
        due_.erase(std::unique(due_.begin(), due_.end()), due_.end());
        if (accept_retry_at_ && *accept_retry_at_ <= Clock::now()) {
            accept_retry_at_.reset();
            accept_pending_ = true;
        }
        for (uint64_t id : due_)
            service(id);
        close_connect_expired(Clock::now());
        if (accept_pending_) {
            accept_pending_ = false;
            accept_connections();
        }
        if (shared_->park_requests.load() == 0 && upstream_) pair_waiting();
    }
}

bool Core::take_commands(queue::Receiver<Command> &commands) {
    for (;;) {
        auto got = commands.try_recv();
        if (got.status == queue::RecvStatus::Empty) return true;
        if (got.status == queue::RecvStatus::Disconnected) {
            shut_down();
            return false;
        }
        Command &c = *got.value;
        if (auto *set = std::get_if<Command::SetUpstream>(&c.what)) {
            upstream_ = set->address;
            (void)set->reply.try_send(std::monostate{});
        } else if (std::holds_alternative<Command::Park>(c.what)) {
            upstream_.reset();
            shared_->park_requests.fetch_sub(1);
        } else if (auto *stop = std::get_if<Command::ShutDown>(&c.what)) {
            shut_down();
            (void)stop->reply.try_send(std::monostate{});
            return false;
        }
    }
}

void Core::expire_pending(Clock::time_point now) {
    while (!pending_.empty() && pending_.front().deadline <= now) {
        discard(pending_.front().stream);
        pending_.pop_front();
    }
}

// What a stream of a pair should be registered for. `from_this` reads the
// stream, `to_this` writes it. None leaves the registration as it is: with
// edge-triggered readiness a stream whose bytes cannot move on yet raises
// no further event, and the other stream's progress services the pair.
static std::optional<uint8_t> wanted_interest(const Direction &from_this,
                                              const Direction &to_this) {
    if (!from_this.eof && from_this.drained())
        return static_cast<uint8_t>(kReadable | (to_this.drained() ? kNone : kWritable));
    if (!to_this.drained()) return kWritable;
    return std::nullopt;
}

bool Core::set_interest(int fd, uint64_t token, uint8_t &registered,
                        std::optional<uint8_t> wanted) {
    if (!wanted || *wanted == registered) return true;
    epoll_event ev{};
    ev.events =
        EPOLLET | ((*wanted & kReadable) ? EPOLLIN : 0u) | ((*wanted & kWritable) ? EPOLLOUT : 0u);
    ev.data.u64 = token;
    const int op = registered == kNone ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(poller_.get(), op, fd, &ev) != 0) return false;
    registered = *wanted;
    return true;
}

void Core::service(uint64_t id) {
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return;
    Pair &p = it->second;
    if (p.connect_deadline) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p.upstream.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close_pair(id);
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        if (::getpeername(p.upstream.get(), reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0) {
            if (errno != ENOTCONN && errno != EAGAIN) close_pair(id);
            return;
        }
        p.connect_deadline.reset();
        // Nothing has moved yet: the downstream is not registered and
        // whatever the upstream sent waits unread in its socket.
        const auto far =
            Address::from_sockaddr(reinterpret_cast<const sockaddr *>(&peer), peer_len);
        if (!far) {
            close_pair(id);
            return;
        }
        if (auto refusal = upstream_refusal(p.upstream, *far)) {
            diag::line(*refusal);
            close_pair(id);
            return;
        }
    }
    auto up_more = p.to_upstream.pump(p.downstream.get(), p.upstream.get());
    if (!up_more) {
        close_pair(id);
        return;
    }
    auto down_more = p.to_downstream.pump(p.upstream.get(), p.downstream.get());
    if (!down_more) {
        close_pair(id);
        return;
    }
    if (p.to_upstream.finished() && p.to_downstream.finished()) {
        close_pair(id);
        return;
    }
    if (!set_interest(p.downstream.get(), downstream_token(id), p.downstream_interest,
                      wanted_interest(p.to_upstream, p.to_downstream)) ||
        !set_interest(p.upstream.get(), upstream_token(id), p.upstream_interest,
                      wanted_interest(p.to_downstream, p.to_upstream))) {
        close_pair(id);
        return;
    }
    if ((*up_more || *down_more) && std::find(ready_.begin(), ready_.end(), id) == ready_.end())
        ready_.push_back(id);
}

std::optional<std::string> Core::upstream_refusal(const Fd &upstream, const Address &far) {
    const auto ours = platform::net::local_address(upstream.get());
    if (!ours) return refusal_line(far, kOwnerLookupFailed, ours.error().text());
    return mcp::upstream_refusal(*owners_, own_uid_, far, *ours);
}

void Core::close_connect_expired(Clock::time_point now) {
    std::vector<uint64_t> expired;
    for (const auto &[id, pair] : pairs_)
        if (pair.connect_deadline && *pair.connect_deadline <= now) expired.push_back(id);
    for (uint64_t id : expired)
        close_pair(id);
}

bool Core::admit(const Fd &stream, const sockaddr_storage &peer_storage, socklen_t peer_len) {
    const auto peer =
        Address::from_sockaddr(reinterpret_cast<const sockaddr *>(&peer_storage), peer_len);
    if (!peer || !peer->is_loopback()) return false;
    if (pairs_.size() + pending_.size() >= kMaxConnections) return false;
    // The far end is listed with its own address as local and ours as
    // remote; our accepted socket, listed the other way round, is not it.
    const auto ours = platform::net::local_address(stream.get());
    if (!ours) return false;
    const auto owner = owners_->socket_owner(*peer, *ours);
    return owner && *owner && **owner == own_uid_;
}

void Core::drop_departed_waiting() {
    const auto gone = std::remove_if(pending_.begin(), pending_.end(), [](PendingConnection &w) {
        if (!left_without_a_byte(w.stream)) return false;
        discard(w.stream);
        return true;
    });
    pending_.erase(gone, pending_.end());
}

void Core::accept_connections() {
    for (int attempt = 0; attempt < kAcceptsPerTurn; ++attempt) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        Fd stream(::accept4(listener_.get(), reinterpret_cast<sockaddr *>(&peer), &peer_len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!stream) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == ECONNRESET || errno == ECONNABORTED || errno == EINTR) continue;
            accept_retry_at_ = Clock::now() + kAcceptRetry;
            return;
        }
        // Clients that gave up while waiting give their places back before a
        // newcomer is refused for want of one. Looked at for every such
        // newcomer, however late in the turn: a client may have left after
        // the previous one was refused. At most a call per waiting
        // connection, and only while every place is taken.
        if (pairs_.size() + pending_.size() >= kMaxConnections) drop_departed_waiting();
        if (admit(stream, peer, peer_len)) {
            send_without_delay(stream.get());
            pending_.push_back({Clock::now() + budgets_.pending_wait, std::move(stream)});
        } else {
            discard(stream);
        }
    }
    // The listener's edge may have announced more than this turn took.
    accept_pending_ = true;
}

void Core::pair_waiting() {
    while (pairs_.size() < kMaxConnections && !pending_.empty()) {
        PendingConnection waiting = std::move(pending_.front());
        pending_.pop_front();
        const auto now = Clock::now();
        // A client that left without a byte gets no upstream connection.
        if (waiting.deadline <= now || left_without_a_byte(waiting.stream)) {
            discard(waiting.stream);
            continue;
        }
        const uint64_t id = next_id_++;
        sockaddr_storage target{};
        const socklen_t target_len = upstream_->to_sockaddr(target);
        Fd upstream(
            ::socket(upstream_->os_family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (upstream) send_without_delay(upstream.get());
        if (!upstream ||
            (::connect(upstream.get(), reinterpret_cast<sockaddr *>(&target), target_len) != 0 &&
             errno != EINPROGRESS && errno != EINTR)) {
            discard(waiting.stream);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLET | EPOLLIN | EPOLLOUT;
        ev.data.u64 = upstream_token(id);
        if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, upstream.get(), &ev) != 0) {
            discard(waiting.stream);
            discard(upstream);
            continue;
        }
        Pair pair;
        pair.connect_deadline = now + budgets_.connect_timeout;
        pair.downstream = std::move(waiting.stream);
        pair.upstream = std::move(upstream);
        pair.upstream_interest = kReadable | kWritable;
        pairs_.emplace(id, std::move(pair));
    }
}

void Core::close_pair(uint64_t id) {
    ready_.erase(std::remove(ready_.begin(), ready_.end(), id), ready_.end());
    auto it = pairs_.find(id);
    if (it == pairs_.end()) return;
    Pair pair = std::move(it->second);
    pairs_.erase(it);
    if (pair.downstream_interest != kNone)
        (void)::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, pair.downstream.get(), nullptr);
    if (pair.upstream_interest != kNone)
        (void)::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, pair.upstream.get(), nullptr);
    discard(pair.downstream);
    discard(pair.upstream);
}

void Core::shut_down() {
    for (auto &waiting : pending_)
        discard(waiting.stream);
    pending_.clear();
    (void)::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr);
    while (!pairs_.empty())
        close_pair(pairs_.begin()->first);
}

error::Result<std::shared_ptr<McpForwarder>>
McpForwarder::start(Budgets budgets, platform::net::OwnerSource owners) {
    return start(budgets, std::make_unique<platform::net::TcpOwners>(owners));
}

error::Result<std::shared_ptr<McpForwarder>>
McpForwarder::start(Budgets budgets, std::unique_ptr<platform::net::OwnerLookups> owners) {
    if (!owners) owners = std::make_unique<platform::net::TcpOwners>();
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return error::Error::last_os_error();
    sockaddr_storage addr{};
    socklen_t len = Address::localhost_v4(0).to_sockaddr(addr);
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0)
        return error::Error::last_os_error();
    auto bound = platform::net::local_address(listener.get());
    if (!bound) return bound.error();

    Fd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) return error::Error::last_os_error();
    Fd waker(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!waker) return error::Error::last_os_error();
    // Edge-triggered throughout: a stream whose buffer cannot drain yet
    // keeps its registration, which level-triggered readiness would report
    // on every turn.
    for (auto [fd, token] :
         {std::pair{waker.get(), kWakerToken}, std::pair{listener.get(), kListenerToken}}) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = token;
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            return error::Error::last_os_error();
    }

    auto shared = std::make_shared<detail::Shared>();
    auto [commands, receiver] = queue::bounded<Command>(1);
    auto core = std::make_unique<Core>(std::move(poller), std::move(listener), waker.get(), shared,
                                       budgets, std::move(owners));
    std::shared_ptr<McpForwarder> forwarder(
        new McpForwarder(bound->port, std::move(waker), shared, std::move(commands)));
    auto worker = thread::spawn(
        kCoreThreadName, [core = std::move(core), rx = std::move(receiver), shared]() mutable {
            try {
                core->run(rx);
            } catch (...) {
                // Nothing else may stop with it: the daemon and its agent
                // go on without MCP relaying, and commands report the
                // forwarder closed once the queue below is gone.
                shared->panicked.store(true);
            }
            core.reset();
            rx.close();
        });
    if (!worker) {
        // The handle's destructor must not wait for a worker that never ran.
        forwarder->commands_.reset();
        return worker.error();
    }
    forwarder->worker_ = std::move(*worker);
    return forwarder;
}

McpForwarder::~McpForwarder() {
    queue::Sender<Command> commands = std::move(commands_);
    if (commands) {
        auto [reply, answer] = queue::bounded<std::monostate>(1);
        if (commands.send(Command{Command::ShutDown{std::move(reply)}}) ==
            queue::SendStatus::Sent) {
            if (wake()) (void)answer.recv();
        }
        commands.reset();
    }
    // A worker that ended by an exception closed what it held on its way
    // out; the forwarder is going away, so that is reported to nobody.
    (void)join_worker();
}

error::Status McpForwarder::join_worker() {
    if (worker_.joinable()) worker_.join();
    if (shared_->panicked.load()) return error::other(std::string(kWorkerPanicked));
    return {};
}

error::Status McpForwarder::wake() {
    const uint64_t one = 1;
    for (;;) {
        if (::write(waker_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return {};
        if (errno != EINTR) return error::Error::last_os_error();
    }
}

error::Status McpForwarder::send(Command command) {
    if (commands_.send(std::move(command)) != queue::SendStatus::Sent) return closed();
    return wake();
}

error::Status McpForwarder::set_upstream(std::optional<Address> upstream) {
    if (upstream) {
        const Address &a = *upstream;
        const bool valid =
            a.family == Address::Family::V4
                ? a.is_loopback() && a.port != 0 && !(a == Address::localhost_v4(port_))
                : a.is_loopback() && a.port != 0;
        if (!valid) return error::invalid_input(std::string(kInvalidUpstream));
    }
    if (!commands_) return closed();
    auto [reply, answer] = queue::bounded<std::monostate>(1);
    if (!send(Command{Command::SetUpstream{upstream, std::move(reply)}})) return closed();
    if (!answer.recv()) return closed();
    return {};
}

error::Status McpForwarder::request_park() {
    if (!commands_) return closed();
    shared_->park_requests.fetch_add(1);
    if (commands_.send(Command{Command::Park{}}) != queue::SendStatus::Sent) {
        shared_->park_requests.fetch_sub(1);
        return closed();
    }
    return wake();
}

} // namespace mcp
