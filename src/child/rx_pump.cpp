/*
 * Moves an agent's output from a pipe into the frame log and on to delivery, one record at a time
 * on the calling thread. rx_pump reads a step, acts on its kind and hands relayable text to
 * relay_text, which returns only once that text is delivered. A full or failing log therefore
 * stops the reading itself. RelayCounters carries what must outlast a record, while RxDrained
 * shows other threads how far the loop has come.
 */
#include "child/rx_pump.h"

#include "base/diag.h"
#include "protocol/json_write.h"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace child {

// Called before each read, so a rising count also means the previous record is finished with. The
// read that meets the end counts too: two records and then the end give 3.
void RxDrained::record_started() {
    {
        std::scoped_lock lock(mu);
        ++state.records_started;
    }
    cv.notify_all();
}

void RxDrained::end() {
    {
        std::scoped_lock lock(mu);
        state.ended = true;
    }
    cv.notify_all();
}

// GCC 12 takes `*failed_seq` below for a read of an unset optional once the
// port's members are inlined here (it is read only after being set).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void relay_text(RelayPort &port, std::string_view text, bool ended) {
    if (text.empty()) return;
    // Set after an append failed with a storage error: the sequence number
    // that append would have received. The failure may have come after the
    // bytes reached the file, so the retry first looks for them there.
    std::optional<uint64_t> failed_seq;
    // Each round makes one attempt under a single hold of the state lock, and every path that does
    // not return has set `seen` by pausing.
    for (;;) {
        uint64_t seen;
        {
            auto lock = port.lock_state();
            bool checked = false;
            // With the log still not reopened, neither the lookup nor an append is tried, and
            // failed_seq is kept for the next round. Once reopened, a frame found under that
            // number is only delivered. If it is not there, the text is appended afresh.
            if (failed_seq) {
                if (auto r = port.recover_after_storage_error(); !r) {
                    auto [used, quota] = port.usage();
                    seen = port.pause(PauseReason::Storage, used, quota);
                    checked = true;
                } else if (port.logged_rx(*failed_seq, text)) {
                    port.deliver(*failed_seq, text, !ended);
                    return;
                } else {
                    failed_seq.reset();
                }
            }
            if (!checked) {
                if (!port.can_fit(text)) {
                    auto [used, quota] = port.usage();
                    seen = port.pause(PauseReason::Quota, used, quota);
                } else {
                    // Taken before the append, under the same lock: with 41 as the last number, a
                    // failed append is later looked for as 42.
                    uint64_t next_seq = port.last_rx_seq() + 1;
                    AppendResult a = port.append(text);
                    switch (a.kind) {
                    case AppendResult::Kind::Appended:
                        port.deliver(a.seq, text, !ended);
                        return;
                    case AppendResult::Kind::OverQuota:
                        seen = port.pause(PauseReason::Quota, a.used, a.quota);
                        break;
                    case AppendResult::Kind::Failed:
                    default: {
                        failed_seq = next_seq;
                        auto [used, quota] = port.usage();
                        seen = port.pause(PauseReason::Storage, used, quota);
                        break;
                    }
                    }
                }
            }
        }
        // The state lock is released by now, so other threads can change the state and move the
        // gate during the wait.
        port.wait_gate(seen);
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

RelayCounters rx_pump(int fd, RelayPort &port, RxDrained &drained) {
    RelayCounters counters;
    {
        RecordReader reader(fd);
        for (;;) {
            drained.record_started();
            ReadStep step = reader.next();
            if (step.kind == ReadKind::EndOfOutput) break;
            if (step.kind == ReadKind::ReadError) {
                std::string line(kMsgStdoutReadFailed);
                line.append(step.error.text()).push_back('\n');
                diag::line(line);
                break;
            }
            port.touch();
            switch (step.kind) {
            case ReadKind::Record:
            case ReadKind::SubstituteNotification:
            case ReadKind::SubstituteResponse:
                // The count rises only for replaced records, and only the first is announced here;
                // the total follows after the loop.
                if (step.replaced && ++counters.replaced == 1) diag::line(kMsgNotUtf8);
                relay_text(port, step.text, counters.ended);
                break;
            case ReadKind::OversizedNotification: {
                std::string line("dorvane: dropped an oversized agent notification (");
                json_write::append_u64(line, step.bytes);
                line.append(" bytes)\n");
                diag::line(line);
                break;
            }
            case ReadKind::CannotBeJson:
                if (++counters.not_json == 1) diag::line(kMsgCannotBeJson);
                break;
            case ReadKind::Unrelayable: {
                std::optional<int> pid = port.pause_record_too_large();
                diag::line(kMsgTooLargeToLog);
                // Reading goes on to the end of the output. Records still arriving are logged and
                // delivered, but with ended set they no longer lift the pause.
                counters.ended = true;
                port.end_agent(pid);
                break;
            }
            default:
                break;
            }
        }
    }
    if (counters.replaced > 1) {
        std::string line("dorvane: ");
        json_write::append_u64(line, counters.replaced);
        line.append(" agent records were not UTF-8 and were forwarded with the invalid bytes "
                    "replaced\n");
        diag::line(line);
    }
    if (counters.not_json > 1) {
        std::string line("dorvane: ");
        json_write::append_u64(line, counters.not_json);
        line.append(" agent lines were too large to relay and were dropped\n");
        diag::line(line);
    }
    ::close(fd);
    // Comes last, after a read error as well, so whoever sees ended knows no further record will
    // be delivered.
    drained.end();
    return counters;
}

} // namespace child
