// The stream's whole CSI vocabulary: which sequences exist, how their
// parameters default, and which forms are refused with which words. A
// refused sequence is dropped whole; nothing is partly applied.
#pragma once

#include "stream/stream.h"

namespace terminal::stream {

// Works from the outside in: the final byte picks the case, then the intermediates pick the
// variant, then the parameter count and values are checked, and the handler is called only after
// that. This order is what keeps a refused sequence from having a partial effect, so a new form
// should do its checks before its first emit. Every case returns by itself, and nothing runs after
// the switch.
template <class Handler> void Stream<Handler>::csiDispatch(const Csi &csi) {
    const auto &in = csi.intermediates;
    const size_t n = csi.params.size();
    const size_t ni = in.size();
    // Read before the parameter count is known, so on its own it cannot tell a missing parameter
    // from an explicit 0. Cases where the two differ must also test n: CSI s and CSI 0 s lead to
    // different actions.
    const uint16_t p1 = param(csi, 0);

    switch (csi.final) {
    // Both finals share one tag and one set of texts, so a refused CSI k is also logged with the
    // wording for CSI A. The same holds for the other paired finals, such as D with j and G with
    // the backquote.
    case 'A':
    case 'k':
        countAction(csi, Tag::cursor_up, "invalid cursor up command: ",
                    "ignoring unimplemented CSI A with intermediates: ");
        return;
    case 'B':
        countAction(csi, Tag::cursor_down, "invalid cursor down command: ",
                    "ignoring unimplemented CSI B with intermediates: ");
        return;
    case 'C':
        countAction(csi, Tag::cursor_right, "invalid cursor right command: ",
                    "ignoring unimplemented CSI C with intermediates: ");
        return;
    case 'D':
    case 'j':
        countAction(csi, Tag::cursor_left, "invalid cursor left command: ",
                    "ignoring unimplemented CSI D with intermediates: ");
        return;
    case 'E':
    // These two need two actions for one sequence, so they use countForm to validate and fetch the
    // count instead of countAction, which takes the tag itself. When it returns false the case
    // ends before either action is sent, and count is not read.
    case 'F': {
        uint16_t count;
        const bool down = csi.final == 'E';
        if (!countForm(csi, down ? "invalid cursor down command: " : "invalid cursor up command: ",
                       down ? "ignoring unimplemented CSI E with intermediates: "
                            : "ignoring unimplemented CSI F with intermediates: ",
                       count))
            return;
        // CSI 3 E reaches the handler as a cursor_down by 3 followed by a separate
        // carriage_return; CSI 3 F does the same with cursor_up. The handler has no combined
        // action for these.
        emitCount(down ? Tag::cursor_down : Tag::cursor_up, count);
        emit(Tag::carriage_return);
        return;
    }
    case 'G':
    case '`':
        countAction(csi, Tag::cursor_col,
                    "invalid HPA command: ", "ignoring unimplemented CSI G with intermediates: ");
        return;
    case 'H':
    case 'f': {
        if (ni != 0) {
            warnBytes("ignoring unimplemented CSI H with intermediates: ", in);
            return;
        }
        // One or two parameters may be left out, but a third refuses the sequence.
        if (n > 2) {
            warnCsi("invalid CUP command: ", csi);
            return;
        }
        Action a{Tag::cursor_pos};
        // Positions count from 1, so the fallback passed here is 1: CSI 5 H goes to row 5, column
        // 1, and a bare CSI H goes to the top left corner.
        a.row = param(csi, 0, 1);
        a.col = param(csi, 1, 1);
        handler.vt(a);
        return;
    }
    case 'I':
        countAction(csi, Tag::horizontal_tab, "invalid horizontal tab command: ",
                    "ignoring unimplemented CSI I with intermediates: ");
        return;
    case 'J':
    case 'K': {
        // J and K accept the same prefix and mostly the same numbers, so they share one path; this
        // flag picks the tags and the wording of the warning.
        const bool display = csi.final == 'J';
        // Two views, not two pointers: the length is then known without a
        // run-time strlen on every erase.
        const std::string_view invalid = display
                                             ? std::string_view("invalid erase display command: ")
                                             : std::string_view("invalid erase line command: ");
        // The parser delivers a leading '?' as an intermediate. It selects the selective erase,
        // which is passed on as the flag of the same tag rather than as a tag of its own. Any
        // other prefix, or more than one byte, is refused.
        bool protect;
        if (ni == 0)
            protect = false;
        else if (ni == 1 && in[0] == '?')
            protect = true;
        else {
            warnCsi(invalid, csi);
            return;
        }
        if (n > 1) {
            warnCsi(invalid, csi);
            return;
        }
        Tag tag;
        // CSI 1 K becomes erase_line_left with the flag false, and CSI ? 1 K the same tag with the
        // flag true. A number outside the table is refused rather than treated as 0.
        switch (p1) {
        case 0:
            tag = display ? Tag::erase_display_below : Tag::erase_line_right;
            break;
        case 1:
            tag = display ? Tag::erase_display_above : Tag::erase_line_left;
            break;
        case 2:
            tag = display ? Tag::erase_display_complete : Tag::erase_line_complete;
            break;
        case 3:
            // 3 and 22 have a meaning for the display only. With K they take the same refusal as
            // an unknown number, so CSI 3 K erases nothing.
            if (!display) {
                warnCsi(invalid, csi);
                return;
            }
            tag = Tag::erase_display_scrollback;
            break;
        case 22:
            if (!display) {
                warnCsi(invalid, csi);
                return;
            }
            tag = Tag::erase_display_scroll_complete;
            break;
        default:
            warnCsi(invalid, csi);
            return;
        }
        // Each path through the switch that gets here has assigned tag; the others have returned.
        // A new case must do one or the other.
        emitFlag(tag, protect);
        return;
    }
    case 'L':
        countAction(csi, Tag::insert_lines,
                    "invalid IL command: ", "ignoring unimplemented CSI L with intermediates: ");
        return;
    case 'M':
        countAction(csi, Tag::delete_lines,
                    "invalid DL command: ", "ignoring unimplemented CSI M with intermediates: ");
        return;
    case 'P':
        countAction(csi, Tag::delete_chars, "invalid delete characters command: ",
                    "ignoring unimplemented CSI P with intermediates: ");
        return;
    case 'S':
        countAction(csi, Tag::scroll_up, "invalid scroll up command: ",
                    "ignoring unimplemented CSI S with intermediates: ");
        return;
    case 'T':
        countAction(csi, Tag::scroll_down, "invalid scroll down command: ",
                    "ignoring unimplemented CSI T with intermediates: ");
        return;
    case 'X':
        countAction(csi, Tag::erase_chars, "invalid erase characters command: ",
                    "ignoring unimplemented CSI X with intermediates: ");
        return;
    case 'Z':
        countAction(csi, Tag::horizontal_tab_back, "invalid horizontal tab back command: ",
                    "ignoring unimplemented CSI Z with intermediates: ");
        return;
    case 'a':
        countAction(csi, Tag::cursor_col_relative,
                    "invalid HPR command: ", "ignoring unimplemented CSI a with intermediates: ");
        return;
    case 'b':
        countAction(csi, Tag::print_repeat, "invalid print repeat command: ",
                    "ignoring unimplemented CSI b with intermediates: ");
        return;
    case 'd':
        countAction(csi, Tag::cursor_row,
                    "invalid VPA command: ", "ignoring unimplemented CSI d with intermediates: ");
        return;
    case 'e':
        countAction(csi, Tag::cursor_row_relative,
                    "invalid VPR command: ", "ignoring unimplemented CSI e with intermediates: ");
        return;
    case '@':
        if (ni != 0) {
            warnCsi("ignoring unimplemented CSI @: ", csi);
            return;
        }
        if (n > 1) {
            warnCsi("invalid ICH command: ", csi);
            return;
        }
        // Zero means one here: CSI @ and CSI 0 @ both insert one blank, CSI 4 @ inserts four.
        emitCount(Tag::insert_blanks, n == 0 || p1 == 0 ? 1 : p1);
        return;
    case 'W':
        if (ni == 0) {
            // The tests on n make extra parameters an error instead of ignoring them: CSI 2 W
            // clears the current stop, but CSI 2 ; 5 W is refused. A missing parameter counts as 0
            // and sets a stop.
            if (n == 0 || (n == 1 && p1 == 0))
                emit(Tag::tab_set);
            else if (n == 1 && p1 == 2)
                emit(Tag::tab_clear_current);
            else if (n == 1 && p1 == 5)
                emit(Tag::tab_clear_all);
            else
                warnCsi("invalid cursor tabulation control: ", csi);
        } else if (ni == 1) {
            // With '?' the 5 must be written out. CSI ? W and CSI ? 0 W are refused, although CSI
            // W and CSI 0 W are valid without the prefix.
            if (in[0] == '?' && n == 1 && p1 == 5)
                emit(Tag::tab_reset);
            else
                warnCsi("invalid cursor tabulation control: ", csi);
        } else {
            warnBytes("ignoring unimplemented CSI W with intermediates: ", in);
        }
        return;
    case 'g':
        if (ni != 0) {
            warnBytes("ignoring unimplemented CSI g with intermediates: ", in);
        } else if (n > 1) {
            warnCsi("invalid tab clear command: ", csi);
        } else if (p1 == 0) {
            emit(Tag::tab_clear_current);
        } else if (p1 == 3) {
            // Same result as CSI 5 W, just as 0 above matches CSI 2 W; the two finals number the
            // same tab operations differently.
            emit(Tag::tab_clear_all);
        } else if (p1 <= 255) {
            // The split at 255 changes only the message, as both ranges are refused: 7 is logged
            // as an unknown mode, 300 as an invalid one.
            warnTabClearMode(p1);
        } else {
            warnNumber("invalid tab clear mode: ", p1);
        }
        return;
    case 'h':
        // h and l go through the same list handling and differ only in the tag, so a change to how
        // modes are read applies to setting and resetting alike.
        modeList(csi, Tag::set_mode);
        return;
    case 'l':
        modeList(csi, Tag::reset_mode);
        return;
    case 'p':
        // '$' alone asks about an ANSI mode, '?' followed by '$' about a DEC private mode. The
        // order of the two bytes matters, since they are compared by position.
        if ((ni == 1 && in[0] == '$') || (ni == 2 && in[0] == '?' && in[1] == '$')) {
            const bool ansi = ni == 1;
            if (n != 1) {
                warnCsi("invalid DECRQM command: ", csi);
                return;
            }
            // The two families number their modes independently, so the lookup needs the family as
            // well: 4 is insert mode in the ANSI set and smooth scrolling in the private one.
            if (auto mode = modes::modeFromInt(p1, ansi)) {
                emitMode(Tag::request_mode, *mode);
            } else {
                // An unknown mode is not dropped with a warning like other bad values. DECRQM
                // defines a reply for modes that are not recognized, so the raw number and its
                // family go to the handler.
                Action a{Tag::request_mode_unknown};
                a.mode = p1;
                a.flag = ansi;
                handler.vt(a);
            }
        } else if (only(csi, '!')) {
            if (n != 0)
                warnCsi("invalid DECSTR command: ", csi);
            else
                emit(Tag::decstr);
        } else {
            warnBytes("ignoring unimplemented CSI p with intermediates: ", in);
        }
        return;
    case 's':
        if (ni == 0) {
            if (n == 0) {
                // A bare CSI s is both the save cursor sequence and DECSLRM with both margins left
                // out. Nothing in the sequence itself settles which is meant, so the choice is
                // passed to the handler under its own tag.
                emit(Tag::left_and_right_margin_ambiguous);
            } else if (n <= 2) {
                // Any written parameter, even a 0, rules out the save cursor reading. CSI 5 ; 20 s
                // gives left 5 and right 20. Unlike CUP, no fallback of 1 is passed here, and the
                // margins are not compared with each other or with the screen size.
                Action a{Tag::left_and_right_margin};
                a.left = p1;
                a.right = param(csi, 1);
                handler.vt(a);
            } else {
                warnCsi("invalid DECSLRM command: ", csi);
            }
        } else if (only(csi, '?')) {
            // Pairs with CSI ? r below, which sends restore_mode through the same helper.
            saveRestoreList(csi, Tag::save_mode, "unimplemented save mode: ");
        } else if (only(csi, '>')) {
            // A missing parameter counts as 0 and gives false, 1 gives true, and 2 or above is
            // refused.
            if (n == 0 || (n == 1 && p1 <= 1))
                emitFlag(Tag::mouse_shift_capture, n == 1 && p1 == 1);
            else
                warnCsi("invalid XTSHIFTESCAPE command: ", csi);
        } else if (ni == 1) {
            warnCsi("unknown CSI s with intermediate: ", csi);
        } else {
            warnCsi("ignoring unimplemented CSI s with intermediates: ", csi);
        }
        return;
    case 'r':
        if (ni == 0) {
            if (n <= 2) {
                // No ambiguity as with CSI s: a bare CSI r is also a margin action. CSI 3 ; 10 r
                // gives top 3 and bottom 10, and the order of the two is not checked here.
                Action a{Tag::top_and_bottom_margin};
                a.top = p1;
                a.bottom = param(csi, 1);
                handler.vt(a);
            } else {
                warnCsi("invalid DECSTBM command: ", csi);
            }
        } else if (only(csi, '?')) {
            saveRestoreList(csi, Tag::restore_mode, "unimplemented restore mode: ");
        } else {
            warnCsi("ignoring unimplemented CSI r with intermediates: ", csi);
        }
        return;
    case 'u':
        if (ni == 0) {
            // Parameters are not looked at, so CSI 5 u restores the cursor just as CSI u does.
            emit(Tag::restore_cursor);
        } else if (ni >= 2) {
            warnCsi("ignoring unimplemented CSI u: ", csi);
        } else if (in[0] == '?') {
            emit(Tag::kitty_keyboard_query);
        } else if (in[0] == '>') {
            // The kitty keyboard flags take five bits, so 31 is the value with all of them set and
            // anything larger is refused.
            if (n == 1 && p1 > 31) {
                warnCsi("invalid pushKittyKeyboard command: ", csi);
                return;
            }
            emitValue(Tag::kitty_keyboard_push, n == 1 ? p1 : 0);
        } else if (in[0] == '<') {
            // A missing count pops one entry, while a written count is handed on as it is, with no
            // change of 0 to 1 as in CSI @.
            emitCount(Tag::kitty_keyboard_pop, n == 1 ? p1 : 1);
        } else if (in[0] == '=') {
            Tag tag = Tag::kitty_keyboard_set;
            // The second parameter says how the flags combine with the current ones: 1 replaces
            // them, 2 adds, 3 removes. Without it they are replaced. CSI = 5 ; 2 u therefore sends
            // kitty_keyboard_set_or with 5.
            if (n >= 2) {
                switch (csi.params[1]) {
                case 1:
                    tag = Tag::kitty_keyboard_set;
                    break;
                case 2:
                    tag = Tag::kitty_keyboard_set_or;
                    break;
                case 3:
                    tag = Tag::kitty_keyboard_set_not;
                    break;
                default:
                    warnCsi("invalid setKittyKeyboard command: ", csi);
                    return;
                }
            }
            // Checked after the mode and before the only emit, so a bad value in either parameter
            // leaves the keyboard flags unchanged.
            if (p1 > 31) {
                warnCsi("invalid setKittyKeyboard command: ", csi);
                return;
            }
            emitValue(tag, p1);
        } else {
            warnCsi("unknown CSI u with intermediate: ", csi);
        }
        return;
    case 'c':
        // The prefix alone picks the kind of report; parameters are ignored in all three forms.
        // Other prefixes are logged once per value of p1, so a program that keeps asking does not
        // fill the log.
        if (ni == 0)
            emitValue(Tag::device_attributes, uint32_t(DeviceAttributes::primary));
        else if (only(csi, '>'))
            emitValue(Tag::device_attributes, uint32_t(DeviceAttributes::secondary));
        else if (only(csi, '='))
            emitValue(Tag::device_attributes, uint32_t(DeviceAttributes::tertiary));
        else
            logUnsupportedOnceCsi(p1, "invalid device attributes command: ", csi);
        return;
    case 'n':
        if (ni == 0) {
            if (n == 1 && (p1 == 5 || p1 == 6))
                emitValue(Tag::device_status, p1);
            else
                warnCsi("invalid device status report command: ", csi);
        } else if (in[0] == '?') {
            // The marker is combined with the number so that one tag can carry both families: CSI
            // 6 n and CSI ? 6 n both ask with 6, and the handler can still tell them apart.
            if (ni == 1 && n == 1 && (p1 == 6 || p1 == 996 || p1 == 998))
                emitValue(Tag::device_status, kDeviceStatusQuestion | p1);
            else
                warnCsi("invalid device status report command: ", csi);
        } else if (only(csi, '>')) {
            // Sends the same action as CSI > m without parameters, whatever parameters are given
            // here.
            emitFlag(Tag::modify_key_format, false);
        } else if (ni == 1) {
            warnNumber("unknown CSI n with intermediate: ", in[0]);
        } else {
            warnBytes("ignoring unimplemented CSI n with intermediates: ", in);
        }
        return;
    case 'q':
        // The space is a real intermediate byte of this sequence. Styles 0 to 6 are accepted, with
        // a missing parameter taken as 0.
        if (only(csi, ' ')) {
            if (n > 1)
                warnCsi("invalid set cursor style command: ", csi);
            else if (p1 >= 7)
                warnNumber("invalid cursor style value: ", p1);
            else
                emitValue(Tag::cursor_style, p1);
        } else if (only(csi, '"')) {
            // Only 1 turns protection on; 0, 2 and a missing parameter all turn it off.
            if (n > 1 || p1 > 2)
                warnCsi("invalid set protected mode command: ", csi);
            else
                emit(p1 == 1 ? Tag::protected_mode_dec : Tag::protected_mode_off);
        } else if (only(csi, '>')) {
            emit(Tag::xtversion);
        } else {
            warnBytes("ignoring unimplemented CSI q with intermediates: ", in);
        }
        return;
    case 'm':
        if (ni == 0) {
            Action a{Tag::set_attributes};
            // The list is passed on whole and unchecked, since its meaning depends on the order of
            // its entries. The mask must travel with it: 4:3 is one curly underline while 4;3 is
            // underline and italic, yet both arrive as the numbers 4 and 3.
            a.params = csi.params;
            a.colon_mask = csi.colon_mask;
            handler.vt(a);
        } else if (only(csi, '>')) {
            if (n == 0) {
                emitFlag(Tag::modify_key_format, false);
            } else if ((p1 == 0 || p1 == 1 || p1 == 2 || p1 == 4) && n <= 2) {
                // The flag is true for exactly one form, CSI > 4 ; 2 m. Other accepted forms, such
                // as CSI > 4 m or CSI > 1 ; 2 m, send false, and a first parameter of 3 is
                // refused.
                emitFlag(Tag::modify_key_format, p1 == 4 && n == 2 && csi.params[1] == 2);
            } else {
                warnCsi("invalid setModifyKeyFormat: ", csi);
            }
        } else if (ni == 1) {
            logUnsupportedOnceNumber(in[0], "unknown CSI m with intermediate: ", in[0]);
        } else {
            warnBytes("ignoring unimplemented CSI m with intermediates: ", in);
        }
        return;
    case 't':
        if (ni != 0) {
            warnCsi("ignoring unimplemented CSI t with intermediates: ", csi);
            return;
        }
        if (n == 0) {
            // The first parameter selects the operation, so without one there is nothing to
            // dispatch. This is the one refusal here logged as an error instead of a warning.
            warnCsi("ignoring CSI t with no parameters: ", csi, Level::err);
            return;
        }
        switch (p1) {
        case 8:
            if (n > 3) {
                warnCsi("ignoring CSI 8 t with extra parameters: ", csi);
                return;
            }
            {
                // Height comes before width: CSI 8 ; 24 ; 80 t gives row 24 and column 80. Either
                // may be missing, and no fallback of 1 is passed for them.
                Action a{Tag::resize_window};
                a.row = param(csi, 1);
                a.col = param(csi, 2);
                handler.vt(a);
            }
            return;
        case 14:
        case 16:
        case 18:
        case 19:
        case 21: {
            if (n > 1) {
                static constexpr std::string_view kExtra[] = {
                    "ignoring CSI 14 t with extra parameters: ",
                    "ignoring CSI 16 t with extra parameters: ",
                    "ignoring CSI 18 t with extra parameters: ",
                    "ignoring CSI 19 t with extra parameters: ",
                    "ignoring CSI 21 t with extra parameters: ",
                };
                // The index must follow the order of the table above; the final 4 can only mean
                // 21, because the case labels admit no other value.
                unsigned which = p1 == 14 ? 0 : p1 == 16 ? 1 : p1 == 18 ? 2 : p1 == 19 ? 3 : 4;
                warnCsi(kExtra[which], csi);
                return;
            }
            // Packs the five scattered numbers into 0 to 4, so 18 is sent as 2. The handler sees
            // only the packed value, and a new report has to extend this chain as well as the case
            // labels.
            emitValue(Tag::size_report, p1 == 14   ? 0
                                        : p1 == 16 ? 1
                                        : p1 == 18 ? 2
                                        : p1 == 19 ? 3
                                                   : 4);
            return;
        }
        case 22:
        // The second parameter must be 0 or 2, and a third is tolerated whatever its value. CSI 22
        // ; 0 t returns silently, while CSI 22 ; 1 t and a bare CSI 22 t are logged once.
        case 23:
            // Title stacking is accepted and has no effect.
            if ((n == 2 || n == 3) && (csi.params[1] == 0 || csi.params[1] == 2)) return;
            logUnsupportedOnceCsi(p1, "ignoring CSI 22/23 t with extra parameters: ", csi);
            return;
        default:
            logUnsupportedOnceCsi(p1, "ignoring CSI t with unimplemented parameter: ", csi);
            return;
        }
    case 'y':
        if (only(csi, '*')) {
            if (n > 6) {
                warnCsi("invalid DECRQCRA command: ", csi);
                return;
            }
            Action a{Tag::decrqcra};
            // The second parameter, the page number, is skipped: CSI 1 ; 1 ; 2 ; 3 ; 4 ; 5 * y
            // gives id 1, top 2, left 3, bottom 4 and right 5. The rectangle is not checked here.
            a.id = p1;
            a.top = param(csi, 2);
            a.left = param(csi, 3);
            a.bottom = param(csi, 4);
            a.right = param(csi, 5);
            handler.vt(a);
        } else if (only(csi, '#')) {
            if (n > 1)
                warnCsi("invalid XTCHECKSUM command: ", csi);
            else
                emitValue(Tag::set_checksum_options, p1 & 0x1Fu);
        } else {
            warnCsi("ignoring unimplemented CSI y: ", csi);
        }
        return;
    case '}':
        if (only(csi, '\'')) {
            if (n > 1)
                warnCsi("invalid DECIC command: ", csi);
            else
                emitCount(Tag::decic, p1 == 0 ? 1 : p1);
        } else if (only(csi, '$') && n == 1 && p1 <= 1) {
            // Requires a written 0 or 1. A missing parameter falls through to the warning, unlike
            // the DECIC form above, where it means one column.
            emitValue(Tag::active_status_display, p1);
        } else {
            warnCsi("unimplemented CSI callback: ", csi);
        }
        return;
    case '~':
        if (only(csi, '\'')) {
            if (n > 1)
                warnCsi("invalid DECDC command: ", csi);
            else
                emitCount(Tag::decdc, p1 == 0 ? 1 : p1);
        } else {
            warnCsi("unimplemented CSI action: ", csi);
        }
        return;
    default:
        // The record is logged with its intermediates and parameters, since the final byte alone
        // would not show which sequence a program tried to use.
        warnCsi("unimplemented CSI action: ", csi);
        return;
    }
}

} // namespace terminal::stream
