// Byte streams and the exact action traces they produce.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/log.h"
#include "stream/stream.h"
#include "support/recording_handler.h"
#include "support/stream_traces.h"

namespace stream_test {

namespace {

using Stream = terminal::stream::Stream<test_support::RecordingHandler>;

// Feeds all bytes in a single write to a fresh stream, so nothing carries over between calls. The
// result is the recorded actions joined by " | ", and an empty string means the stream produced no
// action at all.
std::string run(std::string_view bytes) {
    Stream s;
    s.consumeInput(bytes);
    return s.handler.joined();
}

// Keeps one stream alive across all the writes, unlike run(), so a half-read escape sequence or
// character at the end of one write has to be completed by the next. The writes are fed in list
// order and only the final trace is returned.
std::string runWrites(std::initializer_list<std::string_view> writes) {
    Stream s;
    for (auto w : writes)
        s.consumeInput(w);
    return s.handler.joined();
}

struct Case {
    // Becomes the last part of the gtest test name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char *name;
    // A std::string and not a C string, because some inputs contain a NUL byte. Such a case must
    // give the length itself, as in std::string("a\0b", 3); a plain literal would end at the NUL.
    std::string input;
    // Compared in full with the joined trace. Empty means the input must be swallowed without any
    // action, which is how refused and unimplemented sequences are written down here.
    std::string trace;
};

// Test listings and failure messages show the case by name; the default
// would dump the struct's bytes, pointers included, which differ per run.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The fixture holds no state. It exists so that the tables below can share one test body, each
// under its own instantiation prefix.
class StreamTrace : public ::testing::TestWithParam<Case> {};

TEST_P(StreamTrace, ProducesExactTrace) {
    const Case &c = GetParam();
    EXPECT_EQ(run(c.input), c.trace) << c.name;
}

// Must stay above the tables: they build their strings from it during dynamic initialization,
// which runs from top to bottom within a source file. Keeping ESC as a separate string also avoids
// a trap of hex escapes, which take every hex digit that follows. That is why literals are cut
// after an escape, as in "\x18" "A"; written together it would be read as one escape, \x18A.
const std::string E = "\x1b";

// clang-format off
const Case kParserCases[] = {
    {"cup_two_params", E + "[1;2H", "cursor_pos 1 2"},
    {"cup_leading_empty", E + "[;5H", "cursor_pos 0 5"},
    {"cup_single_empty", E + "[;H", "cursor_pos 0 1"},
    {"cup_no_params", E + "[H", "cursor_pos 1 1"},
    {"cup_three_params_refused", E + "[1;2;3H", ""},
    {"sgr_colon_form", E + "[4:3m", "set_attributes [4:3]"},
    {"colon_outside_sgr_dropped", E + "[4:3H", ""},
    {"colon_right_after_introducer_ignored", E + "[:3mA", "print A"},
    {"saturating_parameter", E + "[99999C", "cursor_right 65535"},
    {"long_parameters", E + "[00000012;12345678;000000007;123456789H" + std::string(16, 'x'),
     "print " + std::string(16, 'x')},
    {"eight_digit_fields", E + "[00000012;00065535H" + std::string(16, 'x'),
     "cursor_pos 12 65535 | print " + std::string(16, 'x')},
    {"eight_digits_in_one_vector", E + "[00000007;1H" + E + "[12345678d" + std::string(16, 'x'),
     "cursor_pos 7 1 | cursor_row 65535 | print " + std::string(16, 'x')},
    {"nine_digits_in_one_vector", E + "[000000009;2;3m" + std::string(16, 'x'),
     "set_attributes [9;2;3] | print " + std::string(16, 'x')},
    {"field_lengths", E + "[1;22;333;4444;55555;666666;7777777;88888888m" + std::string(16, 'x'),
     "set_attributes [1;22;333;4444;55555;65535;65535;65535] | print " + std::string(16, 'x')},
    {"private_marker", E + "[?1049h", "set_mode dec 1049"},
    {"sgr_mixed_colon_semicolon", E + "[38:2:1:2:3;1m", "set_attributes [38:2:1:2:3;1]"},
    {"esc_restarts_half_read_csi", E + "[1" + E + "[2m", "set_attributes [2]"},
    {"esc_esc_stays_in_escape", E + E + "7", "save_cursor"},
    {"lf_inside_csi_param", E + "[1\n2A", "linefeed | cursor_up 12"},
    {"can_abandons_csi", E + "[1\x18" "A", "print A"},
    {"sub_abandons_csi", E + "[1\x1a" "A", "print A"},
    {"can_in_csi_entry", E + "[\x18" "B", "print B"},
    {"c0_inside_escape", E + "\r7", "carriage_return | save_cursor"},
    {"del_inside_csi_ignored", E + "[1\x7f" "2A", "cursor_up 12"},
    {"intermediate_then_param_ignored", E + "[$1p", ""},
    {"csi_ignore_swallows_to_final", E + "[1<2mZ", "print Z"},
    {"raw_c1_csi_after_esc_state", E + "(" "\x9b" "2J", "erase_display_complete false"},
    {"raw_c1_index_outside_ground", E + "\x84", "index"},
    {"dcs_hook_put_unhook", E + "Pq#0;2" + E + "\\", "dcs_hook \"\" [] q | dcs_put #0;2 | dcs_unhook"},
    {"dcs_params", E + "P1;2$qm" + E + "\\", "dcs_hook \"$\" [1,2] q | dcs_put m | dcs_unhook"},
    {"dcs_c1_payload", E + "Pq\x9c\x90x" + E + "\\", "dcs_hook \"\" [] q | dcs_put \x9c\x90x | dcs_unhook"},
    {"dcs_cut_by_can", E + "Pqab\x18" "c", "dcs_hook \"\" [] q | dcs_put ab | dcs_unhook | print c"},
    {"apc_terminated_by_st", E + "_Ga=q" + E + "\\", "apc_start | apc Ga=q | apc_end true"},
    {"apc_terminated_by_c1_st", E + "_Ga=q\x9c" "x", "apc_start | apc Ga=q | apc_end true | print x"},
    {"apc_cut_by_can", E + "_Ga=q\x18" "x", "apc_start | apc Ga=q | apc_end false | print x"},
    {"apc_drops_utf8", E + "_a\xc3\xa9" "b" + E + "\\", "apc_start | apc ab | apc_end true"},
    {"apc_ended_by_c1_executes_it", E + "_a\x84" "b", "apc_start | apc a | apc_end false | index | print b"},
    {"sos_like_apc", E + "Xab" + E + "\\", "apc_start | apc ab | apc_end true"},
    {"pm_like_apc", E + "^ab" + E + "\\", "apc_start | apc ab | apc_end true"},
    {"apc_c0_is_payload", E + "_a\nb" + E + "\\", "apc_start | apc a\nb | apc_end true"},
    {"osc_title_bel", E + "]0;title\x07", "window_title \"title\""},
    {"osc_title_st", E + "]2;title" + E + "\\", "window_title \"title\""},
    {"osc_c1_st_is_payload", E + "]2;a\x9c" "b\x07", ""},
    {"osc_cut_by_can", E + "]0;title\x18" "x", "print x"},
    {"osc_invalid_utf8_title", E + "]0;a\xff" "b\x07", ""},
    {"osc_utf8_title", E + "]0;caf\xc3\xa9\x07", "window_title \"caf\xc3\xa9\""},
    {"osc_empty_pointer_shape", E + "]22;\x07", "mouse_shape 8"},
    {"osc_pointer_shape_alias", E + "]22;hand\x07", "mouse_shape 3"},
    {"osc_unknown_pointer_shape", E + "]22;Pointer\x07", ""},
    {"osc_pwd", E + "]7;file://h/tmp\x07", "report_pwd \"file://h/tmp\""},
    {"osc_hyperlink", E + "]8;id=x;http://a\x07" "L" + E + "]8;;\x07", "start_hyperlink \"http://a\" \"x\" | print L | end_hyperlink"},
    {"osc_clipboard", E + "]52;c;aGk=\x07", "clipboard_contents c \"aGk=\" bel"},
    {"osc_prompt", E + "]133;A;k=s\x07", "semantic_prompt A \"k=s\""},
    {"osc_progress", E + "]9;4;1;50\x07", "progress_report 1 50"},
    {"osc_color", E + "]10;?\x07", "color_operation 2 bel [query d10]"},
    {"osc_color_reset_bare", E + "]104" + E + "\\", "color_operation 12 st [reset_palette]"},
    {"osc_unknown_dropped", E + "]1234;x\x07" "a", "print a"},
    {"osc_c0_ignored", E + "]0;a\x01" "b\x07", "window_title \"ab\""},
};

// In ground state the input is read as UTF-8, and ef bf bd in a trace is the replacement character
// U+FFFD. A valid but unfinished prefix gives one replacement: f0 9f 98 before 'A' yields a single
// one. A byte that cannot continue its lead starts over: e0 does not allow 80 as its second byte,
// so e0 80 80 yields three. A raw 9b is therefore bad text here and not a CSI, while its two-byte
// form c2 9b is dropped silently.
const Case kGroundCases[] = {
    {"ascii_and_c0", std::string("a\0b", 3), "print ab"},
    {"silent_and_logged_c0", "a\x03" "b", "print ab"},
    {"c0_table", std::string("\x05\x07\x08\t\n\x0b\x0c\r\x0e\x0f", 10),
     "enquiry | bell | backspace | horizontal_tab 1 | linefeed | linefeed | linefeed | carriage_return | invoke_charset gl 1 locking | invoke_charset gl 0 locking"},
    {"del_is_printed", "a\x7f" "b", "print a\x7f" "b"},
    {"lone_continuation", "\x80", "print \xef\xbf\xbd"},
    {"raw_c1_csi_in_ground", "\x9b" "2J", "print \xef\xbf\xbd" "2J"},
    {"utf8_encoded_c1_dropped", "a\xc2\x9b" "2J", "print a2J"},
    {"overlong_e0", "\xe0\x80\x80", "print \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"truncated_four_byte", "\xf0\x9f\x98" "A", "print \xef\xbf\xbd" "A"},
    {"truncated_before_esc", "a\xe2\x82" + E + "7", "print a\xef\xbf\xbd | save_cursor"},
    {"impossible_lead_at_end", "a\xc0", "print a\xef\xbf\xbd"},
    {"surrogate", "\xed\xa0\x80", "print \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"above_max", "\xf4\x90\x80\x80", "print \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"cjk_run", "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe4\xb8\xb2\xe5\x90\x8c" "ab", "print \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6\xe4\xb8\xb2\xe5\x90\x8c" "ab"},
    {"utf8_then_c0", "\xc3\xa9\n\xc3\xa9", "print \xc3\xa9 | linefeed | print \xc3\xa9"},
};

// Several inputs string sequences together, so the trace also shows that each one returns the
// parser to ground before the next begins. A sequence that is refused leaves no entry; for
// instance a charset final such as 'B' without an intermediate does nothing.
const Case kEscCases[] = {
    {"designate_g0_dec", E + "(0", "configure_charset 0 3"},
    {"designate_g1_ascii", E + ")B", "configure_charset 1 1"},
    {"designate_g3_british", E + "+A", "configure_charset 3 2"},
    {"designate_96_refused", E + "-A", ""},
    {"designate_without_intermediate", E + "B", ""},
    {"restore_cursor", E + "8", "restore_cursor"},
    {"decaln", E + "#8", "decaln"},
    {"esc_hash_3_unimplemented", E + "#3", ""},
    {"keypad_modes", E + "=" + E + ">", "set_mode dec 66 | reset_mode dec 66"},
    {"index_family", E + "D" + E + "E" + E + "H" + E + "M", "index | next_line | tab_set | reverse_index"},
    {"single_shifts", E + "N" + E + "O", "invoke_charset gl 2 single | invoke_charset gl 3 single"},
    {"locking_shifts", E + "n" + E + "o" + E + "~" + E + "}" + E + "|",
     "invoke_charset gl 2 locking | invoke_charset gl 3 locking | invoke_charset gr 1 locking | invoke_charset gr 2 locking | invoke_charset gr 3 locking"},
    {"protection", E + "V" + E + "W", "protected_mode_iso | protected_mode_off"},
    {"decid_full_reset", E + "Z" + E + "c", "device_attributes 0 | full_reset"},
    {"back_forward_index", E + "6" + E + "9", "decbi | decfi"},
    {"index_with_intermediate_refused", E + "(D", ""},
    {"five_intermediates_keep_four", E + "(((((B", ""},
    {"string_terminator_alone", E + "\\", ""},
    {"c1_charset_without_intermediate", E + "[" + "x" + E + "\x82", ""},
};

// A missing count is read as 1, but an explicit 0 depends on the command: cursor moves pass it on
// (cuu_zero_passed), while inserting blanks and the column commands raise it to 1. In the dsr case
// a '?' adds 32768 to the number, so ?6 is traced as 32774 and ?996 as 33764. In decrqcra the
// second parameter is not passed on, missing later ones become 0, and seven parameters are
// refused. Where an input holds more sequences than its trace has entries, the rest were refused.
const Case kCsiCases[] = {
    {"cuu_zero_passed", E + "[0A", "cursor_up 0"},
    {"cuu_k_alias", E + "[3k", "cursor_up 3"},
    {"cub_j_alias", E + "[j", "cursor_left 1"},
    {"cnl", E + "[2E", "cursor_down 2 | carriage_return"},
    {"cpl", E + "[F", "cursor_up 1 | carriage_return"},
    {"cha_backtick", E + "[7`", "cursor_col 7"},
    {"hvp", E + "[5;3f", "cursor_pos 5 3"},
    {"count_with_two_params_refused", E + "[1;2A", ""},
    {"count_with_intermediate_refused", E + "[?2A", ""},
    {"ich_zero_raised", E + "[0@", "insert_blanks 1"},
    {"counts", E + "[2I" + E + "[3L" + E + "[4M" + E + "[5P" + E + "[6S" + E + "[7T" + E + "[8X" + E + "[9Z",
     "horizontal_tab 2 | insert_lines 3 | delete_lines 4 | delete_chars 5 | scroll_up 6 | scroll_down 7 | erase_chars 8 | horizontal_tab_back 9"},
    {"relative_and_repeat", E + "[2a" + E + "[3b" + E + "[4d" + E + "[5e",
     "cursor_col_relative 2 | print_repeat 3 | cursor_row 4 | cursor_row_relative 5"},
    {"ed_kinds", E + "[J" + E + "[1J" + E + "[2J" + E + "[3J" + E + "[22J" + E + "[?2J",
     "erase_display_below false | erase_display_above false | erase_display_complete false | erase_display_scrollback false | erase_display_scroll_complete false | erase_display_complete true"},
    {"ed_bad_value", E + "[4J" + E + "[1;2J" + E + "[>J", ""},
    {"el_kinds", E + "[K" + E + "[1K" + E + "[?2K" + E + "[3K", "erase_line_right false | erase_line_left false | erase_line_complete true"},
    {"ctc", E + "[W" + E + "[0W" + E + "[2W" + E + "[5W" + E + "[1W" + E + "[?5W", "tab_set | tab_set | tab_clear_current | tab_clear_all | tab_reset"},
    {"tbc", E + "[g" + E + "[3g" + E + "[7g" + E + "[300g", "tab_clear_current | tab_clear_all"},
    {"sm_rm_lists", E + "[4;20h" + E + "[?25;1049l", "set_mode ansi 4 | set_mode ansi 20 | reset_mode dec 25 | reset_mode dec 1049"},
    {"sm_unknown_skipped", E + "[?1049;9999;25h", "set_mode dec 1049 | set_mode dec 25"},
    {"sm_wrong_family", E + "[25h" + E + "[?2h", ""},
    {"sm_bad_intermediate", E + "[>1h", ""},
    {"decrqm", E + "[4$p" + E + "[?25$p" + E + "[?9999$p" + E + "[2$p",
     "request_mode ansi 4 | request_mode dec 25 | request_mode_unknown 9999 dec | request_mode ansi 2"},
    {"decrqm_bad_count", E + "[$p" + E + "[1;2$p", ""},
    {"decstr", E + "[!p" + E + "[1!p", "decstr"},
    {"xtsave_xtrestore", E + "[?25;9999s" + E + "[?25r", "save_mode dec 25 | restore_mode dec 25"},
    {"decstbm", E + "[r" + E + "[2;10r" + E + "[1;2;3r", "top_and_bottom_margin 0 0 | top_and_bottom_margin 2 10"},
    {"decslrm", E + "[s" + E + "[5s" + E + "[1;2;3s", "left_and_right_margin_ambiguous | left_and_right_margin 5 0"},
    {"scorc", E + "[5u", "restore_cursor"},
    {"da", E + "[c" + E + "[>c" + E + "[=c" + E + "[?c", "device_attributes 0 | device_attributes 1 | device_attributes 2"},
    {"dsr", E + "[5n" + E + "[6n" + E + "[?6n" + E + "[?996n" + E + "[?998n" + E + "[?5n" + E + "[6;1n",
     "device_status 5 | device_status 6 | device_status 32774 | device_status 33764 | device_status 33766"},
    {"xtversion", E + "[>q", "xtversion"},
    {"kitty_keyboard", E + "[?u" + E + "[>u" + E + "[>5u" + E + "[>40u" + E + "[<u" + E + "[<3;1u" + E + "[<0u",
     "kitty_keyboard_query | kitty_keyboard_push 0 | kitty_keyboard_push 5 | kitty_keyboard_pop 1 | kitty_keyboard_pop 1 | kitty_keyboard_pop 0"},
    {"kitty_keyboard_set", E + "[=u" + E + "[=5u" + E + "[=5;2u" + E + "[=5;3u" + E + "[=40u" + E + "[=5;4u",
     "kitty_keyboard_set 0 | kitty_keyboard_set 5 | kitty_keyboard_set_or 5 | kitty_keyboard_set_not 5"},
    {"decrqcra", E + "[1;2;3;4;5;6*y" + E + "[7*y" + E + "[1;2;3;4;5;6;7*y",
     "decrqcra 1 3 4 5 6 | decrqcra 7 0 0 0 0"},
    {"xtchecksum", E + "[#y" + E + "[33#y" + E + "[1;2#y", "set_checksum_options 0 | set_checksum_options 1"},
    {"xtwinops", E + "[8;24;80t" + E + "[14t" + E + "[16t" + E + "[18t" + E + "[19t" + E + "[21t" + E + "[14;1t",
     "resize_window 24 80 | size_report 0 | size_report 1 | size_report 2 | size_report 3 | size_report 4"},
    {"xtwinops_title_stack", E + "[22;0t" + E + "[23;2;1t" + E + "[22t" + E + "[11t" + E + "[t", ""},
    {"sgr", E + "[m" + E + "[1;38;5;196m", "set_attributes [] | set_attributes [1;38;5;196]"},
    {"xtmodkeys", E + "[>4;2m" + E + "[>4m" + E + "[>m" + E + "[>1n" + E + "[>3m",
     "modify_key_format true | modify_key_format false | modify_key_format false | modify_key_format false"},
    {"sgr_with_other_intermediate", E + "[?1m" + E + "[$?1m", ""},
    {"xtshiftescape", E + "[>s" + E + "[>1s" + E + "[>0s" + E + "[>2s", "mouse_shift_capture false | mouse_shift_capture true | mouse_shift_capture false"},
    {"decscusr", E + "[ q" + E + "[3 q" + E + "[7 q" + E + "[1;2 q", "cursor_style 0 | cursor_style 3"},
    {"decsca", E + "[\"q" + E + "[1\"q" + E + "[2\"q" + E + "[3\"q", "protected_mode_off | protected_mode_dec | protected_mode_off"},
    {"decic_decdc", E + "['}" + E + "[3'}" + E + "['~" + E + "[0'~", "decic 1 | decic 3 | decdc 1 | decdc 1"},
    {"decsasd", E + "[1$}" + E + "[0$}" + E + "[3$}", "active_status_display 1 | active_status_display 0"},
    {"unimplemented_finals", E + "[x" + E + "[5N" + E + "[~", ""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Parser, StreamTrace, ::testing::ValuesIn(kParserCases),
                         [](const auto &info) { return std::string(info.param.name); });
// The prefix keeps this table's test names apart from the others, so a case name needs to be
// unique only inside its own table.
INSTANTIATE_TEST_SUITE_P(Ground, StreamTrace, ::testing::ValuesIn(kGroundCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Esc, StreamTrace, ::testing::ValuesIn(kEscCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Csi, StreamTrace, ::testing::ValuesIn(kCsiCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Builds an SGR sequence with the numbers 1 to count as its parameters. For example params(3,
// false) gives ESC [ 1;2;3m and params(3, true) gives ESC [ 1;2;3;m. As every value differs, a
// lost or shifted parameter would show in the trace.
std::string params(unsigned count, bool trailing_separator) {
    std::string s = E + "[";
    for (unsigned i = 0; i < count; ++i)
        s += (i ? ";" : "") + std::to_string(i + 1);
    if (trailing_separator) s += ";";
    return s + "m";
}

// A list over the limit is dropped as a whole; it is not cut down to its first 24 values, which
// would apply attributes the sender did not ask for on their own.
TEST(StreamParameters, TwentyFourAreDispatchedMoreAreDroppedWhole) {
    std::string expect = "set_attributes [";
    for (unsigned i = 0; i < 24; ++i)
        expect += (i ? ";" : "") + std::to_string(i + 1);
    expect += "]";
    EXPECT_EQ(run(params(24, false)), expect);
    EXPECT_EQ(run(params(25, false)), "");
    // The limit counts separators too: 24 values with a ';' after the last one are refused,
    // although no 25th value follows.
    EXPECT_EQ(run(params(24, true)), "");
    // The overlong sequence is still consumed up to its final 'm', so none of its digits leak out
    // as text and the 'x' after it is printed normally.
    EXPECT_EQ(run(params(30, false) + "x"), "print x");
    // The same through the table path: an intermediate sends the final byte
    // through the parser's csi_dispatch.
    std::string h24 = E + "[";
    // Twenty-five parameters, one past the limit, with the same numbering as params() but with the
    // final part left open for the "$p" added below.
    for (unsigned i = 0; i < 25; ++i)
        h24 += (i ? ";" : "") + std::to_string(i + 1);
    EXPECT_EQ(run(h24 + "$p"), "");
}

TEST(StreamSplits, SequencesAndCharactersSurviveAnySplit) {
    // The first two bytes of a three-byte character wait in the stream, and the third completes it
    // in the next write. No replacement character may appear just because a write ended.
    EXPECT_EQ(runWrites({"\xe2\x82", "\xac"}), "print \xe2\x82\xac");
    // The same two bytes followed by 'A' can no longer be completed. They are replaced once as a
    // unit, and the 'A' is still printed.
    EXPECT_EQ(runWrites({"\xe2\x82", "A"}), "print \xef\xbf\xbd"
                                            "A");
    // The digits of one parameter are split here: the 3 must be kept so that the 1 makes it 31,
    // instead of giving two parameters or starting again at 1.
    EXPECT_EQ(runWrites({E + "[3", "1m"}), "set_attributes [31]");
    EXPECT_EQ(runWrites({E + "]2;t", "itle\x07"}), "window_title \"title\"");
    EXPECT_EQ(runWrites({E, "[", "?", "2", "5", "h"}), "set_mode dec 25");
    // The cut falls inside the terminator, between ESC and the backslash. The string has to end as
    // a complete one (apc_end true) once the backslash arrives, and its two halves form a single
    // entry in the trace.
    EXPECT_EQ(runWrites({E + "_ab", "cd" + E, "\\"}), "apc_start | apc abcd | apc_end true");
    EXPECT_EQ(runWrites({"\xf0", "\x9f", "\x98", "\x80"}), "print \xf0\x9f\x98\x80");
}

// The line is longer than two chunks of 4,096 bytes, yet the trace must hold a single entry,
// because the recording handler merges neighbouring text. The sizes of the separate runs are
// checked with RunCounter below.
TEST(StreamChunks, LongAsciiLineIsPrintedWhole) {
    std::string line(10000, 'x');
    Stream s;
    s.consumeInput(line);
    ASSERT_EQ(s.handler.trace.size(), 1u);
    EXPECT_EQ(s.handler.trace[0], "print " + line);
}

// Counts how the loop hands text over, which the recording handler merges.
struct RunCounter {
    // One length per call, in call order, so the test sees where the stream cut the text.
    std::vector<size_t> ascii_runs;
    size_t actions = 0;
    // Only the length is kept: the text itself is covered by the merged trace of the test above.
    void vtPrintAscii(std::span<const uint8_t> run) { ascii_runs.push_back(run.size()); }
    void vt(const terminal::stream::Action &) { ++actions; }
};

TEST(StreamChunks, LongLineIsHandedOverInChunkSizedRuns) {
    terminal::stream::Stream<RunCounter> s;
    s.consumeInput(std::string(10000, 'x'));
    // 4096 + 4096 + 1808 = 10000: two full chunks and the remainder. A change of the chunk size
    // changes this list, and the boundary test further down relies on the same size.
    EXPECT_EQ(s.handler.ascii_runs, (std::vector<size_t>{4096, 4096, 1808}));
    // All of the text must come through vtPrintAscii; a single character handed over as an action
    // would be counted here.
    EXPECT_EQ(s.handler.actions, 0u);
}

// Pins the numeric values of some tags at points spread over the enum. Adding or removing a tag in
// front of one of them shifts its number and fails here, so new tags have to be placed without
// moving these.
TEST(StreamActions, NumberedTagsKeepTheirNames) {
    using terminal::stream::Tag;
    using terminal::stream::tagName;
    EXPECT_EQ(tagName(Tag::print), "print");
    EXPECT_EQ(unsigned(Tag::print_slice), 1u);
    EXPECT_EQ(unsigned(Tag::invoke_charset), 10u);
    EXPECT_EQ(unsigned(Tag::set_mode), 45u);
    EXPECT_EQ(unsigned(Tag::apc_put_slice), 79u);
    EXPECT_EQ(tagName(Tag::apc_put_slice), "apc_put_slice");
    EXPECT_EQ(unsigned(Tag::semantic_prompt), 94u);
    EXPECT_EQ(tagName(Tag::semantic_prompt), "semantic_prompt");
    // Some tags have no name, and for them tagName gives an empty string. Code that prints a tag
    // must be ready for that.
    EXPECT_EQ(tagName(Tag::decbi), "");
    EXPECT_EQ(tagName(Tag::kitty_clipboard), "");
}

TEST(StreamChunks, CharacterSplitAtChunkBoundary) {
    // A 3-byte character straddling the 4,096-byte chunk edge.
    std::string text(4095, 'a');
    // With 4,095 letters in front, the lead byte e2 sits at offset 4095, the last of the first
    // chunk, and 82 ac open the second one. A decoder that treated each chunk as complete would
    // replace the character.
    text += "\xe2\x82\xac";
    text += "tail";
    EXPECT_EQ(run(text), "print " + std::string(4095, 'a') +
                             "\xe2\x82\xac"
                             "tail");
}

// With the unknown limit set, an OSC the stream does not know reaches the
// unknown-sequence effect with its number, however the bytes arrive.
TEST(StreamOsc, UnknownCommandsReachTheUnknownSequenceEffect) {
    const struct {
        // How many payload bytes of an unknown command are kept for the report; 0 turns the report
        // off. With 4, the payload "12345;x" is reported as "1234" and marked truncated. The limit
        // does not make a cancelled command visible: the last case ends in CAN and gives no report
        // even with 100.
        uint64_t limit;
        std::string input;
        std::string trace;
    } cases[] = {
        {0, E + "]1234;x\x07" + "a", "print a"},
        {100, E + "]1234;x\x07" + "a", "unknown_osc \"1234;x\" bel | print a"},
        {100, E + "]1234;x" + E + "\\", "unknown_osc \"1234;x\" st"},
        {100, E + "]3\x07", "unknown_osc \"3\" bel"},
        {4, E + "]12345;x\x07", "unknown_osc \"1234\" truncated bel"},
        {100, E + "]1234;x\x18" + "a", "print a"},
    };
    for (const auto &c : cases) {
        // One byte at a time, three at a time, and the whole input in one write. The trace must
        // not depend on the step.
        for (size_t step : {size_t(1), size_t(3), c.input.size()}) {
            Stream s;
            // Set on each new stream before its first write, so that the limit is already in force
            // when the payload starts to arrive.
            s.osc.unknown_limit = c.limit;
            // The last piece may be shorter than the step, since substr stops at the end of the
            // input.
            for (size_t at = 0; at < c.input.size(); at += step)
                s.consumeInput(std::string_view(c.input).substr(at, step));
            EXPECT_EQ(s.handler.joined(), c.trace) << c.input.substr(0, 20) << " step " << step;
        }
    }
    // A long unknown payload through the bulk path keeps the unknown limit.
    Stream s;
    // The limit covers the number and its ';' as well. "9999;" takes 5 of the 5000 bytes, which
    // leaves 4995 for the letters, and the remaining 1005 are cut off and reported as truncated.
    s.osc.unknown_limit = 5000;
    s.consumeInput(E + "]9999;" + std::string(6000, 'u') + "\x07");
    EXPECT_EQ(s.handler.joined(),
              "unknown_osc \"9999;" + std::string(4995, 'u') + "\" truncated bel");
}

// The parsed command reaches the handler: the request list of a colour
// command, the record of a status report.
TEST(StreamOsc, ParsedCommandsReachTheHandler) {
    // Each index and '?' pair becomes its own query, and their order is kept. The "st" shows that
    // the terminator used by the sender travels with the command.
    EXPECT_EQ(run(E + "]4;1;?;2;?;3;?" + E + "\\"),
              "color_operation 0 st [query p1, query p2, query p3]");
    EXPECT_EQ(run(E + "]7501;?\x07"), "program_status query bel");
    // The record carries the raw text after the command number: msg is still in its base64 form at
    // this point, since the stream does not decode it for the handler.
    EXPECT_EQ(run(E + "]7501;state=done:msg=aGk=\x07"),
              "program_status report 2 \"state=done:msg=aGk=\"");
    EXPECT_EQ(run(E + "]133;D;0\x07"), "semantic_prompt D \"0\"");
    // This OSC 9 form arrives as the same action as a prompt start from OSC 133, with empty
    // options.
    EXPECT_EQ(run(E + "]9;12\x07"), "semantic_prompt A \"\"");
    // Dropped kinds: no action, no message.
    EXPECT_EQ(run(E + "]9;1;100\x07" + E + "]3008;start=x\x07" + E + "]9;5\x07"), "");
}

// An 8 MiB clipboard write arrives whole through the bulk path.
TEST(StreamOsc, LargeClipboardPayloadArrivesWhole) {
    // A minimal handler that notes the size of the payload and does not copy the 8 MiB into a
    // trace.
    struct Counting {
        size_t clipboard = 0;
        void vt(const terminal::stream::Action &a) {
            if (a.tag == terminal::stream::Tag::clipboard_contents) clipboard = a.text.size();
        }
        // Empty, but needed: the stream calls this for runs of plain text, so a handler type has
        // to offer it.
        void vtPrintAscii(std::span<const uint8_t>) {}
    };
    terminal::stream::Stream<Counting> s;
    // 8,388,608 - 3 = 8,388,605 data bytes. With 'c', ';' and the closing NUL they come to exactly
    // 8,388,608, the largest payload that is still accepted.
    const size_t data = 8'388'608 - 3; // "c;" and the NUL fill the limit
    s.consumeInput(E + "]52;c;" + std::string(data, 'Q') + "\x07");
    EXPECT_EQ(s.handler.clipboard, data);
    s.consumeInput(E + "]52;c;" + std::string(data + 1, 'Q') + "\x07");
    // The handler is the same one as before, so the size seen is still that of the first write. A
    // payload taken in full would have changed it to 8,388,606.
    EXPECT_EQ(s.handler.clipboard, data) << "one byte more is refused";
}

// Running over the limit must not end the OSC early. If the parser went back to ground there, the
// rest of the 'x' bytes would be printed as text; instead only what follows the BEL appears, and
// no title is set.
TEST(StreamOsc, PayloadBeyondCaptureLimitIsConsumedToItsTerminator) {
    Stream s;
    std::string big = E + "]0;" + std::string(9'000'000, 'x') + "\x07" + "after";
    s.consumeInput(big);
    EXPECT_EQ(s.handler.joined(), "print after");
}

// ---------------------------------------------------------------------------
// Differential property: the fast main loop against the plain table-driven
// reference step, over random streams and random split points.

std::string randomStream(std::mt19937 &rng, size_t len) {
    // Mostly fragments and not finished sequences, so that random joins reach odd states:
    // introducers, separators, finals, controls, whole and cut UTF-8, raw C1 bytes and openings of
    // strings. Entries are drawn evenly, so the second ";" doubles its chance. The NUL needs
    // std::string(1, '\0'), as a literal would come out empty.
    static const std::vector<std::string> kPieces = {
        "\x1b",
        "[",
        "]",
        "P",
        "_",
        "X",
        "^",
        "\\",
        "0",
        "1",
        "2",
        "5",
        "9",
        ";",
        ";",
        ":",
        "?",
        ">",
        "<",
        "=",
        "$",
        " ",
        "!",
        "'",
        "\"",
        "#",
        "(",
        ")",
        "m",
        "H",
        "h",
        "l",
        "A",
        "J",
        "K",
        "q",
        "u",
        "y",
        "t",
        "s",
        "p",
        "c",
        "n",
        "7",
        "8",
        "a",
        "b",
        "z",
        "~",
        "}",
        "|",
        "\x07",
        "\x18",
        "\x1a",
        "\r",
        "\n",
        "\t",
        "\x7f",
        std::string(1, '\0'),
        "\x05",
        "\x0e",
        "\x9c",
        "\x9b",
        "\x90",
        "\x9d",
        "\x9f",
        "\x84",
        "\x8e",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xe2\x82",
        "\xf0\x9f",
        "\xc2\x9b",
        "\xed\xa0\x80",
        "\xe0\x80",
        "\xff",
        "\xc0",
        "\x80",
        "hello",
        "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac\xa6",
        "\x1b[",
        "\x1b]0;",
        "\x1b]8;;",
        "\x1b]52;c;",
        "\x1b]133;A",
        "\x1b_G",
        "\x1bP1$q",
        "\x1b[?",
        "\x1b[38:2:1:2:3m",
        "\x1b]22;"};
    std::string s;
    // Both ends of this distribution are inclusive, hence the - 1. The standard does not fix how
    // distributions map the generator's output, so the same seed can give other streams with
    // another standard library.
    std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    while (s.size() < len) {
        // About one draw in eight is an arbitrary byte, which brings in values the list lacks.
        // Pieces are added whole, so the result can be a little longer than len but is never
        // shorter.
        if (rng() % 8 == 0)
            s.push_back(char(byte(rng)));
        else
            s += kPieces[pick(rng)];
    }
    return s;
}

using test_support::referenceTrace;
using test_support::splitTrace;

// One generator with a fixed seed runs through all rounds. A failure repeats from run to run, but
// the named round can only be reached again by running the rounds before it, as each one moves the
// generator on.
TEST(StreamDifferential, MainLoopMatchesReferenceForEverySplit) {
    std::mt19937 rng(20261212);
    for (int round = 0; round < 600; ++round) {
        // Every fiftieth round, 12 of the 600, is at least 9,000 bytes and so crosses more than
        // two chunks of 4,096. The others stay between 1 and 400 or slightly over, which keeps the
        // run short and a failing input readable.
        size_t len = round % 50 == 0 ? 9000 + rng() % 3000 : 1 + rng() % 400;
        std::string bytes = randomStream(rng, len);
        auto reference = referenceTrace(bytes);
        auto whole = splitTrace(bytes, rng, 1);
        ASSERT_EQ(whole, reference) << "round " << round;
        // Tries several divisions of the same bytes against the one reference, since a fault at a
        // write boundary shows only when the cut falls in the right place.
        for (int split = 0; split < 4; ++split) {
            auto pieces = splitTrace(bytes, rng, 12);
            ASSERT_EQ(pieces, reference) << "round " << round << " split " << split;
        }
        // Byte by byte through the main loop.
        Stream s;
        // The view points at the loop's own copy of the byte and is valid only during the call, so
        // whatever the stream needs from earlier writes it has to hold itself.
        for (char c : bytes)
            s.consumeInput(std::string_view(&c, 1));
        ASSERT_EQ(s.handler.trace, reference) << "round " << round << " bytewise";
    }
}

// The shapes the bulk paths take whole: complete CSI sequences of zero to
// four fields (colons, saturating and empty fields, a private marker) with
// every final the fast path decides itself and its neighbours, between CJK
// runs of any length, ASCII words, line ends and stray bytes.
std::string fastShapeStream(std::mt19937 &rng, size_t len) {
    static const char kFinals[] = "ABCDEFGHJKLMPSTX@`abdefjkmnrsu";
    // The fields cover the edges of number reading: empty, zero, the largest value, 99999 which
    // saturates at 65535, zero-padded values, and lengths of eight digits and more, where a value
    // no longer fits an eight-byte read.
    static const char *const kFields[] = {
        "",    "0",     "1",     "2",    "3",     "7",        "12",        "22",
        "255", "65535", "99999", "0007", "00012", "12345678", "123456789", "0000000000009"};
    std::string s;
    while (s.size() < len) {
        switch (rng() % 7) {
        case 0:
        case 1:
        case 2: {
            s += "\x1b[";
            if (rng() % 8 == 0) s += '?';
            // Zero to four fields. A single field that happens to be empty gives the same bytes as
            // none at all, which makes sequences without parameters more frequent.
            unsigned fields = rng() % 5;
            for (unsigned f = 0; f < fields; ++f) {
                if (f != 0) s += rng() % 10 == 0 ? ':' : ';';
                s += kFields[rng() % std::size(kFields)];
            }
            // The - 1 leaves out the literal's closing NUL, which would otherwise be drawn as a
            // final byte.
            s += kFinals[rng() % (sizeof(kFinals) - 1)];
            break;
        }
        case 3: {
            unsigned chars = rng() % 40;
            for (unsigned k = 0; k < chars; ++k) {
                // Gives 0x4E00 to 0x9DFF. Every value there takes exactly three bytes in UTF-8 and
                // none is a surrogate, so the fixed encoding below is enough. For example 0x4E2D
                // becomes e4 b8 ad.
                uint32_t cp = 0x4E00 + rng() % 0x5000;
                s += char(0xE0 | (cp >> 12));
                s += char(0x80 | ((cp >> 6) & 0x3F));
                s += char(0x80 | (cp & 0x3F));
            }
            break;
        }
        case 4:
            s += rng() % 2 ? " word " : "\r\n";
            break;
        case 5:
            s += "text";
            break;
        default:
            // Any byte may come up, including ESC or an unfinished UTF-8 lead, so the well-formed
            // shapes after it may be met in the middle of another state.
            s.push_back(char(rng() % 256));
            break;
        }
    }
    return s;
}

// The messages a stream logs for `bytes`, fed whole or byte by byte (the
// parameter loop and the table, not the bulk paths), with the once-only table
// fresh.
std::vector<std::string> loggedMessages(const std::string &bytes, bool bytewise) {
    std::vector<std::string> lines;
    // Messages that are logged only once would be missing from the second of two runs if the table
    // still remembered the first, and the comparison of both would fail for no real difference.
    terminal::log::resetOnceTableForTest();
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // reaches it through the context argument instead.
    terminal::log::installSinkForTest(
        [](void *context, uint32_t, const char *scope, size_t scope_len, const char *msg,
           size_t msg_len) {
            static_cast<std::vector<std::string> *>(context)->push_back(
                std::string(scope, scope_len) + ": " + std::string(msg, msg_len));
        },
        &lines);
    Stream s;
    if (bytewise) {
        for (char c : bytes)
            s.consumeInput(std::string_view(&c, 1));
    } else {
        s.consumeInput(bytes);
    }
    // The sink holds the address of the local vector, so it has to be removed before this function
    // returns. The table is then cleared again so that later tests do not find messages already
    // marked as logged.
    terminal::log::installSinkForTest(nullptr, nullptr);
    terminal::log::resetOnceTableForTest();
    return lines;
}

// The bulk CSI path refuses exactly what the one-byte steps refuse, with the
// same words: a sequence it cannot take goes to the dispatch whole.
TEST(StreamDifferential, FastShapesLogWhatTheByteStepsLog) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = fastShapeStream(rng, 1 + rng() % 600);
        // Each call starts from a cleared table and its own stream, so it does not matter which of
        // the two arguments is evaluated first.
        ASSERT_EQ(loggedMessages(bytes, false), loggedMessages(bytes, true)) << "round " << round;
    }
}

// Compares the actions for the same kind of input whose log lines are compared above. Every
// fortieth round has at least 9,000 bytes, so the shapes also fall across the 4,096-byte chunk
// edges.
TEST(StreamDifferential, FastShapesMatchReferenceForEverySplit) {
    std::mt19937 rng(161616);
    for (int round = 0; round < 400; ++round) {
        std::string bytes = fastShapeStream(rng, round % 40 == 0 ? 9000 : 1 + rng() % 600);
        auto reference = referenceTrace(bytes);
        ASSERT_EQ(splitTrace(bytes, rng, 1), reference) << "round " << round;
        for (int split = 0; split < 3; ++split)
            ASSERT_EQ(splitTrace(bytes, rng, 12), reference)
                << "round " << round << " split " << split;
    }
}

} // namespace

} // namespace stream_test
