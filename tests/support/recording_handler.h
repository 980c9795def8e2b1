// A stream handler that writes every action it receives as one line of text,
// so tests compare whole traces.
//
// Printed text is normalised: code points from print, print_slice and ASCII
// runs that follow each other merge into one "print <utf-8>" line, and so do
// APC bytes (apc_put, apc_put_slice → "apc <bytes>") and DCS bytes
// ("dcs_put <bytes>"). How a run was cut (by chunks, writes or the fast
// paths) therefore does not show; what was printed, and where, does.
//
// Every set_attributes is also read with the SGR parser, as a terminal's
// handler reads it, and its attributes kept as one line in `attributes`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/action.h"
#include "stream/sgr.h"

namespace test_support {

// Writes stream actions down as text, holding one piece of state between calls: which kind of run,
// if any, the last trace line is still collecting. Printed text, APC bytes and DCS bytes go
// through openRun, which either extends that line or starts a new one. Other actions close the
// run, and the private describe overload turns them into a finished line made of the tag's name
// and the fields that tag uses. Colour, kitty and program status payloads have public static
// formatters, which can also be called without a handler.
class RecordingHandler {
  public:
    // While a run is open, the last element is unfinished, and later text or bytes of the same
    // kind are appended to it.
    std::vector<std::string> trace;
    // One line per set_attributes: its attributes, joined by " | ".
    std::vector<std::string> attributes;

    // The bytes are copied unchanged, because ASCII is already valid UTF-8. Sharing Run::print
    // with the print cases of vt is what joins the two: the run "ab" followed by a print of U+00E9
    // leaves the single line "print abé". An empty run still opens a "print " line if none is
    // open.
    void vtPrintAscii(std::span<const uint8_t> run) {
        std::string &line = openRun(Run::print, "print ");
        line.append(reinterpret_cast<const char *>(run.data()), run.size());
    }

    // Cases that return leave their run open for the next action. Cases that break reach the end
    // of the method, where the run is closed and a new line is added, so a new case must choose
    // its exit with that in mind.
    void vt(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        switch (a.tag) {
        case Tag::print:
            appendUtf8(openRun(Run::print, "print "), a.codepoint);
            return;
        // The line is opened before the loop, so an empty slice outside a print run still records
        // "print ".
        case Tag::print_slice: {
            std::string &line = openRun(Run::print, "print ");
            for (uint32_t c : a.codepoints)
                appendUtf8(line, c);
            return;
        }
        // APC and DCS bytes are stored raw, not encoded as code points, so a byte of 0x80 or above
        // stays one byte in the line.
        case Tag::apc_put:
            openRun(Run::apc, "apc ").push_back(char(a.byte));
            return;
        case Tag::apc_put_slice:
            openRun(Run::apc, "apc ")
                .append(reinterpret_cast<const char *>(a.text.data()), a.text.size());
            return;
        case Tag::dcs_put:
            openRun(Run::dcs, "dcs_put ").push_back(char(a.byte));
            return;
        // This case breaks instead of returning, so the action also gets its own trace line below.
        // An entry is pushed even when the parser yields nothing, which keeps entry n matched to
        // the nth set_attributes line.
        case Tag::set_attributes:
            attributes.push_back(readAttributes(a.params, a.colon_mask));
            break;
        default:
            break;
        }
        // The run must end here, or the next print would be appended to the line pushed below.
        // Printing "a", moving the cursor up and printing "b" therefore gives three lines, the
        // last being "print b".
        run_ = Run::none;
        trace.push_back(describe(a));
    }

    std::string joined() const {
        std::string out;
        for (const auto &line : trace) {
            if (!out.empty()) out += " | ";
            out += line;
        }
        return out;
    }

    void clear() {
        trace.clear();
        attributes.clear();
        // A print after clear starts a fresh line instead of counting as part of the run from
        // before it.
        run_ = Run::none;
    }

    // Every attribute the SGR parser yields for one sequence, joined by
    // " | ".
    static std::string readAttributes(std::span<const uint16_t> params, uint32_t colon_mask) {
        terminal::sgr::Parser parser(params, colon_mask);
        std::string out;
        // The parser keeps its own position, so repeated calls walk through the sequence until one
        // returns nothing. One sequence can give several attributes, for example "bold | fg_index
        // 44".
        while (auto attr = parser.next()) {
            if (!out.empty()) out += " | ";
            out += describe(*attr);
        }
        return out;
    }

    // "fg_rgb 255 128 0", "fg_index 44", "underline_style 3", "bold";
    // unrecognized shows the parameters it covers: "unrecognized 38,5".
    static std::string describe(const terminal::sgr::Attribute &attr) {
        using K = terminal::sgr::Attribute::Kind;
        // The numeric value of the kind is the index, so the names must stand in the same order as
        // the enumerators of Kind. The array size catches a surplus name at compile time, but not
        // a swapped pair, and a missing name would leave a null pointer at the end.
        static constexpr const char *kNames[terminal::sgr::Attribute::kKinds] = {
            "reset",
            "unrecognized",
            "bold",
            "bold_faint_off",
            "italic",
            "italic_off",
            "faint",
            "underline_style",
            "underline_color_rgb",
            "underline_color_index",
            "underline_color_off",
            "overline",
            "overline_off",
            "blink",
            "blink_off",
            "inverse",
            "inverse_off",
            "invisible",
            "invisible_off",
            "strikethrough",
            "strikethrough_off",
            "fg_rgb",
            "bg_rgb",
            "bg_basic",
            "fg_basic",
            "fg_default",
            "bg_default",
            "bg_bright",
            "fg_bright",
            "bg_index",
            "fg_index",
        };
        // The range check comes before the lookup, so a kind outside the table prints "?" and does
        // not read past its end.
        std::string s = unsigned(attr.kind) < terminal::sgr::Attribute::kKinds
                            ? kNames[unsigned(attr.kind)]
                            : "?";
        // Only kinds that carry data add something to the name; the rest fall to the default and
        // print the bare name.
        switch (attr.kind) {
        case K::unrecognized: {
            // The separator starts as a space and becomes a comma after the first number, so the
            // parameters 38 and 5 give " 38,5".
            const char *sep = " ";
            for (uint16_t p : attr.partial()) {
                s += sep + std::to_string(p);
                sep = ",";
            }
            break;
        }
        case K::underline_style:
        case K::underline_color_index:
        case K::bg_basic:
        case K::fg_basic:
        case K::bg_bright:
        case K::fg_bright:
        case K::bg_index:
        case K::fg_index:
            s += " " + std::to_string(attr.value);
            break;
        // Channels are printed in decimal here, while colorOperation prints them in hexadecimal.
        case K::underline_color_rgb:
        case K::fg_rgb:
        case K::bg_rgb:
            s += " " + std::to_string(attr.rgb.r) + " " + std::to_string(attr.rgb.g) + " " +
                 std::to_string(attr.rgb.b);
            break;
        default:
            break;
        }
        return s;
    }

    // The library's own tagName is asked first, and the switch is a fallback for tags to which it
    // gives an empty name. A tag known to neither prints "?", so a new tag without a name needs a
    // case here to be recognisable in a trace.
    static std::string name(terminal::stream::Tag tag) {
        using terminal::stream::Tag;
        auto numbered = terminal::stream::tagName(tag);
        if (!numbered.empty()) return std::string(numbered);
        switch (tag) {
        case Tag::decbi:
            return "decbi";
        case Tag::decfi:
            return "decfi";
        case Tag::decic:
            return "decic";
        case Tag::decdc:
            return "decdc";
        case Tag::decrqcra:
            return "decrqcra";
        case Tag::decstr:
            return "decstr";
        case Tag::program_status:
            return "program_status";
        case Tag::kitty_dnd:
            return "kitty_dnd";
        case Tag::kitty_clipboard:
            return "kitty_clipboard";
        case Tag::set_checksum_options:
            return "set_checksum_options";
        case Tag::resize_window:
            return "resize_window";
        case Tag::unknown_osc:
            return "unknown_osc";
        default:
            return "?";
        }
    }

    // The number of bytes follows from the size of the code point: the first byte carries the
    // length mark and the top bits, and each later byte carries six more bits. U+20AC takes the
    // three-byte branch: 0x20AC >> 12 is 2, giving E2, the middle six bits are 02, giving 82, and
    // the low six are 2C, giving AC.
    static void appendUtf8(std::string &out, uint32_t c) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            // U+1F600 comes out as F0 9F 98 80.
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }

  private:
    // Names the kind of line that can still grow; none means that the next text or byte must start
    // a new one.
    enum class Run { none, print, apc, dcs };

    // Returns the line to append to, adding one with the given prefix when the kind of run
    // changes. The reference points into the vector, so it must be used before anything else is
    // added to trace.
    std::string &openRun(Run run, std::string_view prefix) {
        // The check for an empty trace matters because trace is public: a test may empty it
        // without calling clear, which leaves run_ set, and back() on an empty vector is
        // undefined.
        if (run_ != run || trace.empty()) {
            trace.emplace_back(prefix);
            run_ = run;
        }
        return trace.back();
    }

    // The length is passed explicitly, so zero bytes inside the text are kept.
    static std::string bytes(std::span<const uint8_t> b) {
        return std::string(reinterpret_cast<const char *>(b.data()), b.size());
    }

    // Starts with the tag's name and adds only the fields that the tag uses, each led by a space.
    // A tag without a case prints its name alone, so when a tag gains data it needs a case here
    // before tests can see that data.
    static std::string describe(const terminal::stream::Action &a) {
        using terminal::stream::Tag;
        std::string s = name(a.tag);
        auto num = [&](uint64_t v) { s += " " + std::to_string(v); };
        // Quotes make an empty text visible as "". The content itself is not escaped.
        auto text = [&](std::span<const uint8_t> b) { s += " \"" + bytes(b) + "\""; };
        switch (a.tag) {
        case Tag::print_repeat:
        case Tag::horizontal_tab:
        case Tag::horizontal_tab_back:
        case Tag::cursor_up:
        case Tag::cursor_down:
        case Tag::cursor_left:
        case Tag::cursor_right:
        case Tag::cursor_col:
        case Tag::cursor_row:
        case Tag::cursor_col_relative:
        case Tag::cursor_row_relative:
        case Tag::delete_chars:
        case Tag::erase_chars:
        case Tag::insert_lines:
        case Tag::insert_blanks:
        case Tag::delete_lines:
        case Tag::scroll_up:
        case Tag::scroll_down:
        case Tag::kitty_keyboard_pop:
        case Tag::decic:
        case Tag::decdc:
            num(a.count);
            break;
        // A locking switch of slot 1 into GL prints " gl 1 locking".
        case Tag::invoke_charset:
            s += a.bank == terminal::stream::Bank::gl ? " gl" : " gr";
            num(unsigned(a.slot));
            s += a.flag ? " locking" : " single";
            break;
        case Tag::cursor_pos:
        case Tag::resize_window:
            num(a.row);
            num(a.col);
            break;
        case Tag::cursor_style:
        case Tag::size_report:
        case Tag::device_attributes:
        case Tag::device_status:
        case Tag::kitty_keyboard_push:
        case Tag::kitty_keyboard_set:
        case Tag::kitty_keyboard_set_or:
        case Tag::kitty_keyboard_set_not:
        case Tag::active_status_display:
        case Tag::set_checksum_options:
            num(a.value);
            break;
        case Tag::erase_display_below:
        case Tag::erase_display_above:
        case Tag::erase_display_complete:
        case Tag::erase_display_scrollback:
        case Tag::erase_display_scroll_complete:
        case Tag::erase_line_right:
        case Tag::erase_line_left:
        case Tag::erase_line_complete:
        case Tag::modify_key_format:
        case Tag::mouse_shift_capture:
        case Tag::apc_end:
            s += a.flag ? " true" : " false";
            break;
        // The mode value packs two things: the top bit marks an ANSI mode and the low fifteen bits
        // hold its number. 0x8004 prints " ansi 4", and 0x0019 prints " dec 25".
        case Tag::set_mode:
        case Tag::reset_mode:
        case Tag::save_mode:
        case Tag::restore_mode:
        case Tag::request_mode:
            s += (a.mode & 0x8000) ? " ansi " : " dec ";
            s += std::to_string(a.mode & 0x7FFF);
            break;
        // Here the number is printed whole and the flag tells ANSI from DEC, so the kind follows
        // the number, unlike in the cases above.
        case Tag::request_mode_unknown:
            num(a.mode);
            s += a.flag ? " ansi" : " dec";
            break;
        case Tag::top_and_bottom_margin:
            num(a.top);
            num(a.bottom);
            break;
        case Tag::left_and_right_margin:
            num(a.left);
            num(a.right);
            break;
        // The rectangle is printed as top, left, bottom, right, after the id.
        case Tag::decrqcra:
            num(a.id);
            num(a.top);
            num(a.left);
            num(a.bottom);
            num(a.right);
            break;
        // Intermediates "$", parameters 1 and 2 and the final byte q print as "$" [1,2] q, with
        // the intermediates in quotes so that an empty set still shows.
        case Tag::dcs_hook:
            s += " \"" + bytes(a.intermediates) + "\" [";
            for (size_t i = 0; i < a.params.size(); ++i)
                s += (i ? "," : "") + std::to_string(a.params[i]);
            s += "] ";
            s.push_back(char(a.final));
            break;
        case Tag::set_attributes:
            s += " [";
            for (size_t i = 0; i < a.params.size(); ++i) {
                // Bit i - 1 of the mask describes the separator between parameters i - 1 and i,
                // where a set bit means a colon. Parameters 4 and 3 print as [4:3] with mask 1 and
                // as [4;3] with mask 0.
                if (i) s += ((a.colon_mask >> (i - 1)) & 1) ? ":" : ";";
                s += std::to_string(a.params[i]);
            }
            s += "]";
            break;
        case Tag::configure_charset:
            num(unsigned(a.slot));
            num(unsigned(a.charset));
            break;
        case Tag::window_title:
        case Tag::report_pwd:
            text(a.text);
            break;
        case Tag::mouse_shape:
            num(a.value);
            break;
        // The cases that read osc dereference it without a check, so an action with one of these
        // tags must carry its command.
        case Tag::color_operation:
            s += colorOperation(*a.osc);
            break;
        case Tag::program_status:
            s += programStatus(*a.osc);
            break;
        case Tag::kitty_dnd:
            s += kittyPayload(a.osc->kitty_dnd);
            break;
        case Tag::kitty_clipboard:
            s += kittyPayload(a.osc->kitty_clipboard);
            break;
        // Only the number of requests is shown, not their content, so two reports of equal length
        // and terminator give the same line.
        case Tag::kitty_color_report:
            s += a.terminator == terminal::stream::Terminator::bel ? " bel" : " st";
            s += " " + std::to_string(a.osc->kitty_color_report.len) + " requests";
            break;
        case Tag::unknown_osc:
            text(a.text);
            s += a.flag ? " truncated" : "";
            s += a.terminator == terminal::stream::Terminator::bel ? " bel" : " st";
            break;
        case Tag::show_desktop_notification:
            text(a.text);
            text(a.text2);
            break;
        // The second text is printed only when the flag is set, which tells an absent one from an
        // empty one.
        case Tag::start_hyperlink:
            text(a.text);
            if (a.flag) text(a.text2);
            break;
        case Tag::clipboard_contents:
            s += " ";
            s.push_back(char(a.byte));
            text(a.text);
            s += a.terminator == terminal::stream::Terminator::bel ? " bel" : " st";
            break;
        case Tag::semantic_prompt:
            s += " ";
            s.push_back(a.osc->semantic_prompt.letter());
            text(a.osc->semantic_prompt.options.span());
            break;
        case Tag::progress_report:
            num(a.value);
            // This bypasses num, whose uint64_t parameter would turn a negative value into a huge
            // one.
            s += " " + std::to_string(a.progress);
            break;
        default:
            break;
        }
        return s;
    }

  public:
    // " <source> <terminator> [op target value, ...]": set as "set p1=#rrggbb",
    // query and reset as "query d10", the list resets as "reset_palette".
    static std::string colorOperation(const terminal::osc::Command &c) {
        using namespace terminal::osc::parsers::color;
        const auto &op = c.color_operation;
        std::string s = " " + std::to_string(op.source);
        s += op.terminator == terminal::osc::Terminator::bel ? " bel [" : " st [";
        for (size_t i = 0; i < op.requests.size(); ++i) {
            const Request &r = op.requests.at(i);
            if (i) s += ", ";
            // Indexed by the numeric value of the operation, so the order must match the
            // enumerators of Operation.
            static const char *kOps[] = {"set", "query", "reset", "reset_palette", "reset_special"};
            s += kOps[unsigned(r.op)];
            // These two act on a whole list and print no target. The comma was already written
            // above, so skipping the rest keeps the list well formed.
            if (r.op == Operation::reset_palette || r.op == Operation::reset_special) continue;
            s += " ";
            // The target kind picks one letter by its number: 0 gives p, 1 gives s and 2 gives d.
            s += "psd"[unsigned(r.target.kind)];
            s += std::to_string(r.target.value);
            if (r.op == Operation::set) {
                // Two characters of prefix, six hexadecimal digits and the closing zero need nine
                // bytes, so sixteen are enough for channels up to ff.
                char rgb[16];
                std::snprintf(rgb, sizeof rgb, "=#%02x%02x%02x", r.r, r.g, r.b);
                s += rgb;
            }
        }
        return s + "]";
    }

    // " \"<metadata>\" \"<payload>\" bel", the payload "none" when absent.
    static std::string kittyPayload(const terminal::osc::KittyPayload &k) {
        std::string s = " \"" + std::string(k.metadata.view()) + "\" ";
        // A payload that is present but empty prints as "", which keeps it distinct from none.
        s += k.has_payload ? "\"" + std::string(k.payload.view()) + "\"" : std::string("none");
        return s + (k.terminator == terminal::osc::Terminator::bel ? " bel" : " st");
    }

    // " query bel" or " report <state> \"<text>\"".
    static std::string programStatus(const terminal::osc::Command &c) {
        using terminal::osc::parsers::program_status::Variant;
        const auto &ps = c.program_status;
        // Only a query shows its terminator; a report shows its state as a number and its text.
        if (ps.variant == Variant::query)
            return ps.terminator == terminal::osc::Terminator::bel ? " query bel" : " query st";
        return " report " + std::to_string(unsigned(ps.state)) + " \"" +
               std::string(ps.text.view()) + "\"";
    }

  private:
    // Describes the last element of trace, so it must be reset whenever a line of another sort is
    // pushed.
    Run run_ = Run::none;
};

} // namespace test_support
