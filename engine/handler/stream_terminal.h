// The stream's one handler: turns every parsed action into operations on the
// terminal it drives, or into calls of the host's effects, and sends every
// reply to the program through the write-pty effect.
//
// The stream calls `vt` once per action, in input order, and never while
// another call runs; the tag is known at each call site, so the dispatch
// folds to one call. An action that fails sets `failed` and is logged with
// its tag (`vtFailed`); the stream goes on with the next byte either way.
//
// Effects run synchronously and only through `callEffect`, which marks the
// handler busy for the duration. A host that feeds bytes back into the same
// stream from inside an effect would have the running action's payload (its
// views into the stream's buffers and the input) move under it: such input
// is refused (`acceptsInput`), and a host's entry points can read the flag
// (`inEffect`) to refuse the call before it starts.
//
// Belongs to the one thread that feeds its stream.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "handler/effects.h"
#include "handler/sgr_fold.h"
#include "kitty/clipboard_protocol.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "stream/action.h"
#include "terminal/apc/apc.h"
#include "terminal/terminal.h"

namespace terminal::stream_terminal {

inline constexpr std::string_view kLogScope = "stream_terminal";

// The DCS request being collected between its hook and its unhook. Only the
// payload `kind` names means anything.
struct DcsState {
    enum class Kind : uint8_t { inactive = 0, ignore = 1, xtgettcap = 2, decrqss = 3 };
    // The hex-encoded names of an XTGETTCAP request, from the allocator of
    // the screen that was active at the hook.
    struct Xtgettcap {
        lib::allocator::Allocator alloc;
        uint8_t *data = nullptr;
        size_t len = 0;
        size_t cap = 0;
    };
    // The setting a DECRQSS asks for: at most two bytes.
    struct Decrqss {
        std::array<uint8_t, 2> data{};
        uint8_t len = 0;
    };
    static constexpr size_t kXtgettcapInitialBytes = 128;

    Kind kind = Kind::inactive;
    Xtgettcap xtgettcap;
    Decrqss decrqss;
};

// The XTGETTCAP answer for the name "TN".
struct TerminalName {
    static constexpr size_t kMaxBytes = 128;
    std::array<uint8_t, kMaxBytes> bytes{};
    uint8_t len = 0;
    Bytes view() const { return {bytes.data(), len}; }
};

inline constexpr uint64_t kDefaultXtgettcapMaxBytes = 1'048'576;

class Handler {
  public:
    explicit Handler(Terminal &t) : terminal(t), kitty_clipboard(t.allocator()) {}
    ~Handler();
    Handler(const Handler &) = delete;
    Handler &operator=(const Handler &) = delete;

    Terminal &terminal;
    Effects effects;
    // Owns the buffers of the APC string being collected.
    apc::Handler apc;
    DcsState dcs;
    uint64_t xtgettcap_max_bytes = kDefaultXtgettcapMaxBytes;
    // OSC 5522: the pending write, the remembered grants and the write
    // limit, on the terminal's allocator.
    kitty::clipboard_protocol::Clipboard kitty_clipboard;
    void (*unknown_sequence)(Handler &, const UnknownSequence &) = nullptr;
    std::optional<TerminalName> terminal_name;
    // Set by every failed action, never cleared here.
    bool failed = false;
    bool title_report = false;
    bool checksum_reports = false;
    // The object the effects serve (the C interface's terminal handle); the
    // handler itself never reads it.
    void *host = nullptr;

    // --- The stream's entries -------------------------------------------

    [[gnu::always_inline]] inline void vt(const stream::Action &a);
    // A run of bytes 0x20-0x7F in ground.
    void vtPrintAscii(std::span<const uint8_t> run);
    // The longest run vtPrintAsciiShort takes.
    static constexpr size_t kShortAsciiMax = 8;
    // vtPrintAscii for the words between sequences: 1 to kShortAsciiMax
    // bytes 0x20-0x7F at `bytes`, of which kShortAsciiMax are readable
    // whatever `len` is. Same effect as vtPrintAscii.
    [[gnu::always_inline]] inline void vtPrintAsciiShort(const uint8_t *bytes, size_t len);
    // CR then LF, for the pair between sequences: an LF that steps down
    // inside the margins (no scroll, no new-line mode, output content) is
    // taken inline, as index takes it; any other goes to linefeed.
    [[gnu::always_inline]] void vtCarriageReturnLineFeed() {
        carriageReturn();
        Terminal &t = terminal;
        Screen &s = t.activeScreen();
        Screen::Cursor &c = s.cursor;
        if (c.y >= t.scrolling_region.top && c.y < t.scrolling_region.bottom &&
            c.semantic_content == Screen::SemanticContent::output &&
            (t.modes.current & kLineFeedModeBit) == 0) [[likely]] {
            s.cursorDown(1);
            return;
        }
        linefeed();
    }
    // The SGR forms the stream tells apart by their bytes: the list 0,
    // which;5;index and which;2;r;g;b (which is 38, 48 or 58), with the
    // effect of set_attributes with that list.
    [[gnu::always_inline]] inline void vtSgrReset();
    [[gnu::always_inline]] inline void vtSgrIndexed(uint16_t which, uint16_t index);
    [[gnu::always_inline]] inline void vtSgrDirect(uint16_t which, uint16_t r, uint16_t g,
                                                   uint16_t b);
    // LNM (ANSI 20) in the packed mode word.
    static constexpr uint64_t kLineFeedModeBit = uint64_t{1} << 3;
    // Sets `failed` and, with a log sink, logs the action by its tag.
    [[gnu::cold]] void vtFailed(stream::Tag tag, lib::Error e);

    // False (and the input is to be dropped) while an effect runs: the
    // running action's payload lives in the stream the input would reuse.
    // Asserts in debug builds and warns once.
    bool acceptsInput() {
        if (!busy_) [[likely]]
            return true;
        refuseNestedInput();
        return false;
    }
    bool inEffect() const { return busy_; }

    // --- Effects and replies ------------------------------------------------

    // Calls an effect that is set, with the handler busy while it runs.
    template <class R, class... P, class... A> R callEffect(R (*fn)(Handler &, P...), A &&...args) {
        EffectScope scope(busy_);
        return fn(*this, std::forward<A>(args)...);
    }

    bool canReply() const { return effects.write_pty != nullptr; }

    // --- Modes ---------------------------------------------------------------

    // Sets or resets one mode of the table and carries out its side effect.
    // When the side effect fails the mode's bit is put back to what it was,
    // so the mode set never claims a mode that is not in force.
    [[nodiscard]] lib::Status setMode(modes::ModeId mode, bool enabled);
    void sendModeReport(const modes::Report &report);
    void sendVisibilityReport();
    // The in-band size report of DEC 2048; fails only when encoding fails.
    [[nodiscard]] lib::Status reportMode2048();

    // The DECRQCRA checksum of a rectangle (1-based, inclusive, 0 for the
    // edge of the screen) under the terminal's checksum options.
    uint16_t rectangleChecksum(uint16_t top, uint16_t left, uint16_t bottom, uint16_t right) const;
    // One reply in one write-pty call; `reply.data()[reply.size()]` must be
    // the zero byte. Dropped when write-pty is not set.
    void writePty(Bytes reply) {
        if (effects.write_pty) callEffect(effects.write_pty, reply);
    }
    // Sends a reply buffer (FixedReply or GrowingReply) whose building
    // ended with `built`; one that could not be built is dropped.
    template <class Reply> void sendReply(Reply &reply, lib::Status built) {
        if (built.ok()) writePty(reply.finish());
    }

    // One OSC 52 read, on the stack of its action: the host answers through
    // `reply` during the clipboard-read effect call, and the action sends an
    // empty answer afterwards when it did not, so the program always gets one.
    struct ClipboardReadState {
        Handler *handler;
        uint32_t kind;
        bool bel;
        bool replied;

        // The read request's reply callback; `context` is the state.
        static void reply(void *context, const ClipboardReadReply &answer);
        // Sends one OSC 52 answer holding `contents` in base64.
        [[nodiscard]] lib::Status respond(Bytes contents);
    };
    // The write request's reply callback: the outcome of a write never
    // reaches the program.
    static void ignoreWriteReply(void *context, const ClipboardWriteReply &answer);

    // Frees the pending OSC 5522 write without a reply; its owner calls it
    // when the terminal goes away.
    void kittyClipboardAbort() { kitty_clipboard.abort(); }

  private:
    struct EffectScope {
        bool &flag;
        bool was;
        explicit EffectScope(bool &f) : flag(f), was(f) { flag = true; }
        ~EffectScope() { flag = was; }
    };
    [[gnu::cold]] void refuseNestedInput();

    // Printing.
    void print(uint32_t cp);
    void printSlice(std::span<const uint32_t> cps);
    void printRepeat(uint16_t n);
    void printAsciiPerByte(std::span<const uint8_t> run);
    // vtPrintAsciiShort past its common case: a word that reaches the margin
    // or finds a wrap pending, or cells that need more than an overwrite.
    [[gnu::noinline]] void printShortWrapping(const uint8_t *bytes, size_t len);
    // vtPrintAsciiShort's common case that the window does not take: a word
    // that ends before the margin with no wrap pending, written and counted
    // one cell at a time.
    [[gnu::noinline]] void printShortOver(const uint8_t *bytes, size_t len);
    // Writes cells of the cursor row from the cursor on, as many as can be
    // overwritten in place; returns how many.
    size_t writeSegment(const uint8_t *bytes, size_t n, const uint16_t *table);

    // Cursor motion.
    void cursorRight(uint16_t n);
    void cursorDown(uint16_t n);
    // CHA: without the origin mode the row stays, so only the column moves.
    void cursorCol(uint16_t n) {
        Terminal &t = terminal;
        if (t.modeBit(mode_bit::kOrigin)) [[unlikely]] {
            t.setCursorPos(originRow() + 1, n);
            return;
        }
        Screen &s = t.activeScreen();
        s.cursor.pending_wrap = false;
        s.cursorHorizontalAbsolute(
            static_cast<uint16_t>(std::min<uint32_t>(std::max<uint16_t>(n, 1), t.cols) - 1));
    }
    void cursorRow(uint16_t n);
    void cursorColRelative(uint16_t n);
    void cursorRowRelative(uint16_t n);
    void horizontalTab(uint16_t n);
    void horizontalTabBack(uint16_t n);
    void linefeed();
    void carriageReturn() {
        Terminal &t = terminal;
        Screen &s = t.activeScreen();
        s.cursor.pending_wrap = false;
        const uint16_t left = t.scrolling_region.left;
        const uint16_t x =
            t.modeBit(mode_bit::kOrigin) || s.cursor.x >= left ? left : static_cast<uint16_t>(0);
        if (x != s.cursor.x) s.cursorHorizontalAbsolute(x);
    }
    void index();
    void nextLine();
    void reverseIndex();
    void cursorStyle(uint32_t n);

    // Editing.
    void eraseLineRight(bool protect);
    void eraseChars(uint16_t n);
    void scrollUp(uint16_t n);
    void insertColumns(uint16_t n, bool insert);
    void forwardIndex();
    void backIndex();
    void alignmentTest();

    // Margins, tabs, resets.
    void topAndBottomMargin(uint16_t top, uint16_t bottom);
    void leftAndRightMargin(uint16_t left, uint16_t right);
    void leftAndRightMarginAmbiguous();
    void tabSet();
    void tabClearCurrent();
    void tabReset();
    void fullReset();
    void softReset();

    // Terminal state set in place.
    void invokeCharset(const stream::Action &a);
    void configureCharset(const stream::Action &a);
    void protectedMode(Screen::ProtectedMode mode, bool on);
    void kittyKeyboard(stream::Tag tag, uint8_t flags);
    void setChecksumOptions(uint32_t value);

    // SGR.
    void setAttributes(std::span<const uint16_t> params, uint32_t colon_mask);
    // setAttributes with the short forms (a reset, one 256 or direct colour)
    // folded and committed inline in the stream's loop (sgr_short.h).
    [[gnu::always_inline]] inline void setAttributesShort(std::span<const uint16_t> params,
                                                          uint32_t colon_mask);
    // The cursor style set to one colour word of the folded style (which is
    // 38, 48 or 58) and committed when it changed; with a palette `index`
    // (not -1), through the commit that starts from the guess at the style's
    // id kept for that colour.
    [[gnu::always_inline]] inline void setColourShort(uint16_t which, uint32_t colour, int index);
    // setAttributes past the short forms: the style folded as `before`
    // (the cursor's), every attribute from the parser.
    void setAttributesParsed(const sgr_fold::Folded &before, std::span<const uint16_t> params,
                             uint32_t colon_mask);
    // A failed commit of a changed style: the style before it (as its two
    // folded words) back, and the failure reported.
    [[gnu::noinline]] void styleCommitFailed(uint64_t before_lo, uint64_t before_hi, lib::Error e);

    // Device reports and queries.
    void deviceAttributes(stream::DeviceAttributes kind);
    void deviceStatus(uint32_t request);
    void xtversion();
    void sizeReport(uint32_t which);
    void kittyKeyboardQuery();
    void kittyKeyboardPop(uint16_t n);
    void decrqcra(const stream::Action &a);
    void enquiry();

    // Mode actions.
    void modeAction(stream::Tag tag, modes::ModeId mode, bool enabled);
    void saveMode(modes::ModeId mode);
    void restoreMode(modes::ModeId mode);
    void requestMode(modes::ModeId mode);
    void requestModeUnknown(uint16_t number, bool ansi);
    // DECCOLM: the new width, the display erased, the cursor home.
    [[nodiscard]] lib::Status switchColumns(uint16_t cols);

    // DCS requests.
    void dcsHook(const stream::Action &a);
    void dcsPut(uint8_t byte);
    void dcsUnhook();
    // Frees an XTGETTCAP buffer still held and leaves `dcs` as `next`.
    void dcsRelease(DcsState::Kind next);
    void decrqssReply(DcsState::Decrqss request);
    void xtgettcapReply(std::span<uint8_t> names);

    // Effects with the action's payload.
    void bell();
    void desktopNotification(const stream::Action &a);
    void progressReport(const stream::Action &a);
    void resizeWindow(const stream::Action &a);
    void unknownOsc(const stream::Action &a);

    // The end of an APC string: its command runs with this handler as the
    // demultiplexer's host.
    void apcEnd(bool terminated);

    // OSC actions: stored state, colour reports, the clipboard, prompt marks
    // and program status.
    void windowTitle(Bytes title);
    void reportPwd(Bytes url);
    void startHyperlink(const stream::Action &a);
    void colorOperation(const osc::ColorOperation &op);
    void kittyColorReport(const osc::KittyColorReport &report);
    void clipboardContents(const stream::Action &a);
    void semanticPrompt(const osc::parsers::semantic_prompt::Command &command);
    void programStatus(const osc::parsers::program_status::Command &command);

    // The kitty clipboard and drag-and-drop protocols, carried out by their
    // components with this handler's effects as installed at the moment.
    void kittyClipboard(const osc::KittyPayload &command);
    void kittyDnd(const osc::KittyPayload &command);

    // The origin-relative cursor row and column (0-based).
    uint16_t originRow() const {
        const uint16_t y = terminal.activeScreen().cursor.y;
        if (!terminal.modeBit(mode_bit::kOrigin)) return y;
        const uint16_t top = terminal.scrolling_region.top;
        return y < top ? 0 : static_cast<uint16_t>(y - top);
    }
    uint16_t originCol() const;

    bool busy_ = false;
    // The ids of the styles the short SGR palette colour forms committed
    // last, by the colour's index and which colour it set: guesses, checked
    // by the commit against the cursor's page.
    uint16_t style_guesses_[3][256] = {};
};

void Handler::vt(const stream::Action &a) {
    using stream::Tag;
    Terminal &t = terminal;
    switch (a.tag) {
    case Tag::print:
        print(a.codepoint);
        return;
    case Tag::print_slice:
        printSlice(a.codepoints);
        return;
    case Tag::print_repeat:
        printRepeat(a.count);
        return;
    case Tag::bell:
        bell();
        return;
    case Tag::backspace:
        t.cursorLeft(1);
        return;
    case Tag::horizontal_tab:
        horizontalTab(a.count);
        return;
    case Tag::horizontal_tab_back:
        horizontalTabBack(a.count);
        return;
    case Tag::linefeed:
        linefeed();
        return;
    case Tag::carriage_return:
        carriageReturn();
        return;
    case Tag::invoke_charset:
        invokeCharset(a);
        return;
    case Tag::cursor_up:
        t.cursorUp(a.count);
        return;
    case Tag::cursor_down:
        cursorDown(a.count);
        return;
    case Tag::cursor_left:
        t.cursorLeft(a.count);
        return;
    case Tag::cursor_right:
        cursorRight(a.count);
        return;
    case Tag::cursor_col:
        cursorCol(a.count);
        return;
    case Tag::cursor_row:
        cursorRow(a.count);
        return;
    case Tag::cursor_col_relative:
        cursorColRelative(a.count);
        return;
    case Tag::cursor_row_relative:
        cursorRowRelative(a.count);
        return;
    case Tag::cursor_pos:
        t.setCursorPos(a.row, a.col);
        return;
    case Tag::cursor_style:
        cursorStyle(a.value);
        return;
    case Tag::erase_display_below:
        t.eraseDisplay(EraseDisplayMode::below, a.flag);
        return;
    case Tag::erase_display_above:
        t.eraseDisplay(EraseDisplayMode::above, a.flag);
        return;
    case Tag::erase_display_complete:
        t.eraseDisplay(EraseDisplayMode::complete, a.flag);
        return;
    case Tag::erase_display_scrollback:
        t.eraseDisplay(EraseDisplayMode::scrollback, a.flag);
        return;
    case Tag::erase_display_scroll_complete:
        t.eraseDisplay(EraseDisplayMode::scroll_complete, a.flag);
        return;
    case Tag::erase_line_right:
        eraseLineRight(a.flag);
        return;
    case Tag::erase_line_left:
        t.eraseLine(EraseLineMode::left, a.flag);
        return;
    case Tag::erase_line_complete:
        t.eraseLine(EraseLineMode::complete, a.flag);
        return;
    case Tag::erase_line_right_unless_pending_wrap:
        t.eraseLine(EraseLineMode::right_unless_pending_wrap, a.flag);
        return;
    case Tag::delete_chars:
        t.deleteChars(a.count);
        return;
    case Tag::erase_chars:
        eraseChars(a.count);
        return;
    case Tag::insert_lines:
        t.insertLines(a.count);
        return;
    case Tag::insert_blanks:
        t.insertBlanks(a.count);
        return;
    case Tag::delete_lines:
        t.deleteLines(a.count);
        return;
    case Tag::scroll_up:
        scrollUp(a.count);
        return;
    case Tag::scroll_down:
        t.scrollDown(a.count);
        return;
    case Tag::tab_clear_current:
        tabClearCurrent();
        return;
    case Tag::tab_clear_all:
        t.tabstops.clearAll();
        return;
    case Tag::tab_set:
        tabSet();
        return;
    case Tag::tab_reset:
        tabReset();
        return;
    case Tag::index:
        index();
        return;
    case Tag::next_line:
        nextLine();
        return;
    case Tag::reverse_index:
        reverseIndex();
        return;
    case Tag::full_reset:
        fullReset();
        return;
    case Tag::top_and_bottom_margin:
        topAndBottomMargin(a.top, a.bottom);
        return;
    case Tag::left_and_right_margin:
        leftAndRightMargin(a.left, a.right);
        return;
    case Tag::left_and_right_margin_ambiguous:
        leftAndRightMarginAmbiguous();
        return;
    case Tag::save_cursor:
        t.saveCursor();
        return;
    case Tag::restore_cursor:
        t.restoreCursor();
        return;
    case Tag::modify_key_format:
        t.flags.setModifyOtherKeys2(a.flag);
        return;
    case Tag::mouse_shift_capture:
        t.flags.setMouseShiftCapture(a.flag ? 2 : 1);
        return;
    case Tag::protected_mode_off:
        protectedMode(Screen::ProtectedMode::off, false);
        return;
    case Tag::protected_mode_iso:
        protectedMode(Screen::ProtectedMode::iso, true);
        return;
    case Tag::protected_mode_dec:
        protectedMode(Screen::ProtectedMode::dec, true);
        return;
    case Tag::title_push:
    case Tag::title_pop:
        return;
    case Tag::kitty_keyboard_push:
    case Tag::kitty_keyboard_set:
    case Tag::kitty_keyboard_set_or:
    case Tag::kitty_keyboard_set_not:
        kittyKeyboard(a.tag, uint8_t(a.value));
        return;
    case Tag::end_hyperlink:
        t.activeScreen().endHyperlink();
        return;
    case Tag::active_status_display:
        t.status_display = a.value == 1 ? StatusDisplay::status_line : StatusDisplay::main;
        return;
    case Tag::decaln:
        alignmentTest();
        return;
    case Tag::show_desktop_notification:
        desktopNotification(a);
        return;
    case Tag::progress_report:
        progressReport(a);
        return;
    case Tag::mouse_shape:
        t.mouse_shape = mouse::Shape(a.value);
        return;
    case Tag::configure_charset:
        configureCharset(a);
        return;
    case Tag::decbi:
        backIndex();
        return;
    case Tag::decfi:
        forwardIndex();
        return;
    case Tag::decic:
        insertColumns(a.count, true);
        return;
    case Tag::decdc:
        insertColumns(a.count, false);
        return;
    case Tag::decstr:
        softReset();
        return;
    case Tag::set_checksum_options:
        setChecksumOptions(a.value);
        return;
    case Tag::resize_window:
        resizeWindow(a);
        return;
    case Tag::unknown_osc:
        unknownOsc(a);
        return;

    case Tag::enquiry:
        enquiry();
        return;
    case Tag::size_report:
        sizeReport(a.value);
        return;
    case Tag::xtversion:
        xtversion();
        return;
    case Tag::device_attributes:
        deviceAttributes(static_cast<stream::DeviceAttributes>(a.value));
        return;
    case Tag::device_status:
        deviceStatus(a.value);
        return;
    case Tag::kitty_keyboard_query:
        kittyKeyboardQuery();
        return;
    case Tag::kitty_keyboard_pop:
        kittyKeyboardPop(a.count);
        return;
    case Tag::decrqcra:
        decrqcra(a);
        return;
    case Tag::set_mode:
        modeAction(Tag::set_mode, a.mode, true);
        return;
    case Tag::reset_mode:
        modeAction(Tag::reset_mode, a.mode, false);
        return;
    case Tag::save_mode:
        saveMode(a.mode);
        return;
    case Tag::restore_mode:
        restoreMode(a.mode);
        return;
    case Tag::request_mode:
        requestMode(a.mode);
        return;
    case Tag::request_mode_unknown:
        requestModeUnknown(a.mode, a.flag);
        return;
    case Tag::dcs_hook:
        dcsHook(a);
        return;
    case Tag::dcs_put:
        dcsPut(a.byte);
        return;
    case Tag::dcs_unhook:
        dcsUnhook();
        return;
    case Tag::set_attributes:
        setAttributesShort(a.params, a.colon_mask);
        return;
    case Tag::window_title:
        windowTitle(a.text);
        return;
    case Tag::report_pwd:
        reportPwd(a.text);
        return;
    case Tag::start_hyperlink:
        startHyperlink(a);
        return;
    case Tag::clipboard_contents:
        clipboardContents(a);
        return;
    case Tag::kitty_color_report:
        kittyColorReport(a.osc->kitty_color_report);
        return;
    case Tag::color_operation:
        colorOperation(a.osc->color_operation);
        return;
    case Tag::semantic_prompt:
        semanticPrompt(a.osc->semantic_prompt);
        return;
    case Tag::program_status:
        programStatus(a.osc->program_status);
        return;
    // APC, SOS and PM strings, demultiplexed on the active screen's
    // allocator.
    case Tag::apc_start:
        apc.start();
        return;
    case Tag::apc_put:
        apc.feed(t.activeScreen().alloc, a.byte);
        return;
    case Tag::apc_put_slice:
        apc.feedSlice(t.activeScreen().alloc, a.text);
        return;
    case Tag::apc_end:
        apcEnd(a.flag);
        return;
    case Tag::kitty_dnd:
        kittyDnd(a.osc->kitty_dnd);
        return;
    case Tag::kitty_clipboard:
        kittyClipboard(a.osc->kitty_clipboard);
        return;
    }
}

} // namespace terminal::stream_terminal

#include "handler/print_short.h"
#include "handler/sgr_short.h"
