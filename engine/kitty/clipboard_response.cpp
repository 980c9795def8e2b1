/*
 * Turns clipboard replies into the escape sequences sent back, and works out their exact size
 * without writing them. A Response becomes one sequence; a ReadSuccess becomes a run of them, each
 * built as a Response and sent through the same template. The templates take either writer kind
 * and differ only in how base64 is written. A writer error stops the encoding at once, with the
 * earlier bytes already written. The encodedLength methods repeat the encoders' conditions by
 * hand, so a change to one side needs the same change on the other.
 */
#include "kitty/clipboard_response.h"

#include <cstring>

#include "kitty/reply_writer.h"
#include "lib/base64.h"

namespace terminal::kitty::clipboard_response {

namespace {

constexpr std::string_view kIntroducer = "\x1b]5522;";
constexpr std::string_view kLocPrimary = ":loc=primary";
// "." names the list of offered types.
constexpr uint8_t kListMime[] = {'.'};

std::string_view view(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char *>(b.data()), b.size()};
}

std::string_view terminatorText(osc::Terminator t) {
    return t == osc::Terminator::bel ? std::string_view("\x07") : std::string_view("\x1b\\");
}

// The offered types joined by spaces, as many as fit, and "\n".
size_t joinOffered(std::span<const ByteString> offered,
                   std::array<uint8_t, ReadSuccess::kMaxListBytes + 1> &out) {
    // Types of 10 and 5 bytes give 10, then 10 + 1 + 5 = 16, then 17 with the newline. The array
    // is one byte longer than the limit so that the newline fits even after a full list.
    size_t len = 0;
    for (size_t i = 0; i < offered.size(); ++i) {
        const size_t add = offered[i].size() + (i ? 1 : 0);
        // Stopping here, instead of skipping to a shorter type, keeps the list an unbroken start
        // of the host's order. If the first type is already too long, the result is just the
        // newline.
        if (len + add > ReadSuccess::kMaxListBytes) break;
        if (i) out[len++] = ' ';
        if (!offered[i].empty())
            std::memcpy(out.data() + len, offered[i].data(), offered[i].size());
        len += offered[i].size();
    }
    out[len++] = '\n';
    return len;
}

Response dataReply(const ReadSuccess &r, std::span<const uint8_t> mime,
                   std::span<const uint8_t> payload) {
    Response d;
    d.mime = mime;
    d.payload = payload;
    d.operation = Operation::read;
    d.status = Status::data;
    d.terminator = r.terminator;
    return d;
}

// Writes through either writer kind; base64 goes in place into a reply
// writer.
lib::Status base64To(lib::Writer &w, std::span<const uint8_t> bytes) {
    return writeBase64(w, bytes);
}
// Overload resolution prefers this one when the template was instantiated for a ReplyWriter.
lib::Status base64To(ReplyWriter &w, std::span<const uint8_t> bytes) { return w.base64(bytes); }

// The words are looked up by enum value, so both tables must keep the order of their enums.
template <class W> lib::Status encodeMetadataTo(const Response &r, W &w) {
    if (auto s = w.write("type="); !s) return s;
    if (auto s = w.write(clipboard_command::kOperationWords[size_t(r.operation)]); !s) return s;
    if (auto s = w.write(":status="); !s) return s;
    if (auto s = w.write(kStatusWords[size_t(r.status)]); !s) return s;
    if (r.loc_primary)
        if (auto s = w.write(kLocPrimary); !s) return s;
    // The id goes out as raw bytes, not base64, so it must already be free of the ":" and ";" that
    // separate fields and of control bytes.
    if (!r.id.empty()) {
        if (auto s = w.write(":id="); !s) return s;
        if (auto s = w.write(view(r.id)); !s) return s;
    }
    // Tests presence, not size: a present but empty type still writes ":mime=".
    if (r.mime) {
        if (auto s = w.write(":mime="); !s) return s;
        if (auto s = base64To(w, *r.mime); !s) return s;
    }
    return {};
}

template <class W> lib::Status encodeTo(const Response &r, W &w) {
    if (auto s = w.write(kIntroducer); !s) return s;
    if (auto s = encodeMetadataTo(r, w); !s) return s;
    // The ";" belongs to the payload, so a reply without one ends straight after its metadata.
    if (!r.payload.empty()) {
        if (auto s = w.writeByte(';'); !s) return s;
        if (auto s = base64To(w, r.payload); !s) return s;
    }
    return w.write(terminatorText(r.terminator));
}

template <class W> lib::Status encodeTo(const ReadSuccess &rs, W &w) {
    Response ok;
    ok.id = rs.id;
    ok.operation = Operation::read;
    ok.status = Status::ok;
    ok.loc_primary = rs.loc_primary;
    ok.terminator = rs.terminator;
    if (auto s = encodeTo(ok, w); !s) return s;
    if (rs.list) {
        std::array<uint8_t, ReadSuccess::kMaxListBytes + 1> joined;
        // Without offered types the list reply is still sent, but has no payload; otherwise its
        // payload holds at least the newline.
        const size_t len = rs.offered.empty() ? 0 : joinOffered(rs.offered, joined);
        if (auto s = encodeTo(dataReply(rs, kListMime, {joined.data(), len}), w); !s) return s;
    }
    for (size_t i = 0; i < rs.item_count; ++i) {
        std::span<const uint8_t> data = rs.items[i].data;
        // Each piece is a base64 text of its own: 4096 leaves remainder 1 when divided by 3, so a
        // full piece ends in padding. An item of 10000 bytes goes out as 4096, 4096 and 1808; an
        // empty item sends nothing.
        while (!data.empty()) {
            const size_t n =
                data.size() < ReadSuccess::kPieceBytes ? data.size() : ReadSuccess::kPieceBytes;
            if (auto s = encodeTo(dataReply(rs, rs.items[i].mime, data.first(n)), w); !s) return s;
            data = data.subspan(n);
        }
    }
    Response done = ok;
    done.status = Status::done;
    // Only the opening "OK" names the primary location.
    done.loc_primary = false;
    return encodeTo(done, w);
}

} // namespace

lib::Status b64(lib::Writer &w, std::span<const uint8_t> bytes) { return writeBase64(w, bytes); }
lib::Status b64(ReplyWriter &w, std::span<const uint8_t> bytes) { return writeBase64(w, bytes); }

lib::Status Response::encodeMetadata(lib::Writer &w) const { return encodeMetadataTo(*this, w); }
lib::Status Response::encode(lib::Writer &w) const { return encodeTo(*this, w); }
lib::Status Response::encode(ReplyWriter &w) const { return encodeTo(*this, w); }
lib::Status ReadSuccess::encode(lib::Writer &w) const { return encodeTo(*this, w); }
lib::Status ReadSuccess::encode(ReplyWriter &w) const { return encodeTo(*this, w); }

// 5 stands for "type=", 8 for ":status=", 4 for ":id=" and 6 for ":mime=". A bare "OK" ended by ST
// is 7 + 5 + 8 + 2 + 2 = 24 bytes plus the operation word.
size_t Response::encodedLength() const {
    size_t n = kIntroducer.size() + 5 +
               clipboard_command::kOperationWords[size_t(operation)].size() + 8 +
               kStatusWords[size_t(status)].size();
    if (loc_primary) n += kLocPrimary.size();
    if (!id.empty()) n += 4 + id.size();
    if (mime) n += 6 + lib::base64::encodedSize(mime->size());
    if (!payload.empty()) n += 1 + lib::base64::encodedSize(payload.size());
    return n + terminatorText(terminator).size();
}

size_t ReadSuccess::encodedLength() const {
    Response ok;
    ok.id = id;
    ok.operation = Operation::read;
    ok.status = Status::ok;
    ok.loc_primary = loc_primary;
    ok.terminator = terminator;
    size_t n = ok.encodedLength();
    if (list) {
        size_t len = 0;
        if (!offered.empty()) {
            std::array<uint8_t, kMaxListBytes + 1> joined;
            len = joinOffered(offered, joined);
        }
        // Only the length matters here.
        static const uint8_t kAny[kMaxListBytes + 1] = {};
        n += dataReply(*this, kListMime, {kAny, len}).encodedLength();
    }
    for (size_t i = 0; i < item_count; ++i) {
        const size_t size = items[i].data.size();
        if (size == 0) continue;
        const size_t whole = size / kPieceBytes, rest = size % kPieceBytes;
        // Measured with no payload, so the ";" is added separately below. For 10000 bytes, two
        // pieces cost per + 1 + 5464 each and the last costs per + 1 + 2412.
        const size_t per = dataReply(*this, items[i].mime, {}).encodedLength();
        n += whole * (per + 1 + lib::base64::encodedSize(kPieceBytes));
        if (rest) n += per + 1 + lib::base64::encodedSize(rest);
    }
    Response done = ok;
    done.status = Status::done;
    done.loc_primary = false;
    return n + done.encodedLength();
}

} // namespace terminal::kitty::clipboard_response
