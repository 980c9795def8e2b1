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
    size_t len = 0;
    for (size_t i = 0; i < offered.size(); ++i) {
        const size_t add = offered[i].size() + (i ? 1 : 0);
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

} // namespace

lib::Status b64(lib::Writer &w, std::span<const uint8_t> bytes) { return writeBase64(w, bytes); }

lib::Status Response::encodeMetadata(lib::Writer &w) const {
    if (auto s = w.write("type="); !s) return s;
    if (auto s = w.write(clipboard_command::kOperationWords[size_t(operation)]); !s) return s;
    if (auto s = w.write(":status="); !s) return s;
    if (auto s = w.write(kStatusWords[size_t(status)]); !s) return s;
    if (loc_primary)
        if (auto s = w.write(kLocPrimary); !s) return s;
    if (!id.empty()) {
        if (auto s = w.write(":id="); !s) return s;
        if (auto s = w.write(view(id)); !s) return s;
    }
    if (mime) {
        if (auto s = w.write(":mime="); !s) return s;
        if (auto s = b64(w, *mime); !s) return s;
    }
    return {};
}

lib::Status Response::encode(lib::Writer &w) const {
    if (auto s = w.write(kIntroducer); !s) return s;
    if (auto s = encodeMetadata(w); !s) return s;
    if (!payload.empty()) {
        if (auto s = w.writeByte(';'); !s) return s;
        if (auto s = b64(w, payload); !s) return s;
    }
    return w.write(terminatorText(terminator));
}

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

lib::Status ReadSuccess::encode(lib::Writer &w) const {
    Response ok;
    ok.id = id;
    ok.operation = Operation::read;
    ok.status = Status::ok;
    ok.loc_primary = loc_primary;
    ok.terminator = terminator;
    if (auto s = ok.encode(w); !s) return s;
    if (list) {
        std::array<uint8_t, kMaxListBytes + 1> joined;
        const size_t len = offered.empty() ? 0 : joinOffered(offered, joined);
        if (auto s = dataReply(*this, kListMime, {joined.data(), len}).encode(w); !s) return s;
    }
    for (size_t i = 0; i < item_count; ++i) {
        std::span<const uint8_t> data = items[i].data;
        while (!data.empty()) {
            const size_t n = data.size() < kPieceBytes ? data.size() : kPieceBytes;
            if (auto s = dataReply(*this, items[i].mime, data.first(n)).encode(w); !s) return s;
            data = data.subspan(n);
        }
    }
    Response done = ok;
    done.status = Status::done;
    done.loc_primary = false;
    return done.encode(w);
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
