// The packed 64-bit cell and row words of a page. Bit positions are fixed:
// snapshots store these words as they are and the C interface exposes row
// bits 32 to 40 unchanged.
#pragma once

#include <cstdint>
#include <span>

#include "page/color.h"

namespace terminal::page {

// One grid position in a single word. The tag in bits 0-1 decides how bits 2-25 are read: a
// codepoint in the lower 21, a palette index in the lowest 8, or three colour bytes. Bits 48-63
// belong to no field here, yet equality compares the whole word, so they count too.
struct Cell {
    // Both colour tags have bit 1 set and both text tags have it clear. hasText tests just that
    // bit, so renumbering these values would break it.
    enum class ContentTag : uint8_t {
        codepoint = 0,
        codepoint_grapheme = 1,
        bg_color_palette = 2,
        bg_color_rgb = 3
    };
    enum class Wide : uint8_t { narrow = 0, wide = 1, spacer_tail = 2, spacer_head = 3 };
    // The field is two bits wide, so a raw word can also carry 3, which has no name here.
    enum class SemanticContent : uint8_t { output = 0, input = 1, prompt = 2 };

    static constexpr uint64_t kTagMask = 0x3;
    static constexpr int kContentShift = 2;
    // Three bits wider than a codepoint because a colour needs 24. Setters clear with this mask,
    // so no part of an old colour stays behind in bits 23-25.
    static constexpr uint64_t kContentMask = 0xFFFFFFull << kContentShift;   // bits 2-25
    static constexpr uint64_t kCodepointMask = 0x1FFFFFull << kContentShift; // bits 2-22
    static constexpr int kStyleShift = 26;
    static constexpr uint64_t kStyleMask = 0xFFFFull << kStyleShift;
    static constexpr int kWideShift = 42;
    static constexpr uint64_t kWideMask = 0x3ull << kWideShift;
    static constexpr uint64_t kProtectedBit = 1ull << 44;
    static constexpr uint64_t kHyperlinkBit = 1ull << 45;
    static constexpr int kSemanticShift = 46;
    static constexpr uint64_t kSemanticMask = 0x3ull << kSemanticShift;

    uint64_t raw = 0;

    // Starting from a zero word gives the plain codepoint tag, narrow width, style 0 and no flags;
    // codepoint 0x41 yields raw 0x104.
    static Cell init(uint32_t cp) {
        Cell c;
        c.setCodepoint(cp);
        return c;
    }

    ContentTag contentTag() const { return static_cast<ContentTag>(raw & kTagMask); }
    void setContentTag(ContentTag t) { raw = (raw & ~kTagMask) | static_cast<uint64_t>(t); }

    uint32_t codepoint() const { return static_cast<uint32_t>((raw & kCodepointMask) >> 2); }
    // Leaves the tag alone: on a cell that holds a colour, the caller must also set a text tag, or
    // the new bits are still read as a colour. Values above 21 bits are cut to their low 21.
    void setCodepoint(uint32_t cp) {
        raw = (raw & ~kContentMask) | ((uint64_t{cp} & 0x1FFFFF) << kContentShift);
    }
    // The narrowing cast keeps bits 2-9. The result means something only under the palette tag,
    // which is not checked.
    uint8_t colorPalette() const { return static_cast<uint8_t>(raw >> kContentShift); }
    // Replaces content and tag together, so the cell stops being text in one step while style,
    // width and flags stay. Index 7 gives the low bits 0x1E.
    void setColorPalette(uint8_t idx) {
        raw = (raw & ~(kContentMask | kTagMask)) | (uint64_t{idx} << kContentShift) |
              static_cast<uint64_t>(ContentTag::bg_color_palette);
    }
    color::RGB colorRgb() const {
        return {static_cast<uint8_t>(raw >> 2), static_cast<uint8_t>(raw >> 10),
                static_cast<uint8_t>(raw >> 18)};
    }
    // Red goes lowest, at bits 2-9, then green and blue, the order colorRgb reads back. For 0x12,
    // 0x34, 0x56 the packed content is 0x563412, and with shift and tag the low bits are
    // 0x158D04B.
    void setColorRgb(color::RGB c) {
        raw = (raw & ~(kContentMask | kTagMask)) |
              ((uint64_t{c.r} | uint64_t{c.g} << 8 | uint64_t{c.b} << 16) << kContentShift) |
              static_cast<uint64_t>(ContentTag::bg_color_rgb);
    }

    // No mask is needed: the cast to 16 bits drops the width and flag bits above the style.
    uint16_t styleId() const { return static_cast<uint16_t>(raw >> kStyleShift); }
    void setStyleId(uint16_t id) { raw = (raw & ~kStyleMask) | (uint64_t{id} << kStyleShift); }
    Wide wide() const { return static_cast<Wide>((raw & kWideMask) >> kWideShift); }
    void setWide(Wide w) { raw = (raw & ~kWideMask) | (static_cast<uint64_t>(w) << kWideShift); }
    bool isProtected() const { return raw & kProtectedBit; }
    void setProtected(bool v) { raw = v ? raw | kProtectedBit : raw & ~kProtectedBit; }
    bool hyperlink() const { return raw & kHyperlinkBit; }
    void setHyperlink(bool v) { raw = v ? raw | kHyperlinkBit : raw & ~kHyperlinkBit; }
    SemanticContent semanticContent() const {
        return static_cast<SemanticContent>((raw & kSemanticMask) >> kSemanticShift);
    }
    void setSemanticContent(SemanticContent s) {
        raw = (raw & ~kSemanticMask) | (static_cast<uint64_t>(s) << kSemanticShift);
    }

    bool hasGrapheme() const { return contentTag() == ContentTag::codepoint_grapheme; }
    // Text means a non-zero codepoint under a text tag; colour-only cells never count.
    bool hasText() const { return (raw & 0x2) == 0 && (raw & kCodepointMask) != 0; }

    static bool hasTextAny(std::span<const Cell> cells);

    friend bool operator==(const Cell &, const Cell &) = default;
};
static_assert(sizeof(Cell) == 8);

// A row's word: the offset of its cells in the low 32 bits, flags and a two-bit prompt field
// above. Setters change just their own bits, so moving the cells keeps the flags.
struct Row {
    enum class SemanticPrompt : uint8_t { none = 0, prompt = 1, prompt_continuation = 2 };

    static constexpr uint64_t kCellsMask = 0xFFFFFFFFull;
    static constexpr uint64_t kWrapBit = 1ull << 32;
    static constexpr uint64_t kWrapContinuationBit = 1ull << 33;
    static constexpr uint64_t kGraphemeBit = 1ull << 34;
    static constexpr uint64_t kStyledBit = 1ull << 35;
    static constexpr uint64_t kHyperlinkBit = 1ull << 36;
    static constexpr int kSemanticShift = 37;
    static constexpr uint64_t kSemanticMask = 0x3ull << kSemanticShift;
    static constexpr uint64_t kKittyPlaceholderBit = 1ull << 39;
    static constexpr uint64_t kDirtyBit = 1ull << 40;
    // Lies just above the bits that the C interface exposes.
    static constexpr uint64_t kKnownBlankBit = 1ull << 41;
    // The marks that say a row may hold store references.
    static constexpr uint64_t kManagedMask = kGraphemeBit | kStyledBit | kHyperlinkBit;

    uint64_t raw = 0;

    uint32_t cells() const { return static_cast<uint32_t>(raw); }
    // The 32-bit parameter widens with zeros, so an offset cannot spill into the flags.
    void setCells(uint32_t off) { raw = (raw & ~kCellsMask) | off; }
    // Takes a mask, not a bit number; with several bits it is true when at least one is set.
    bool get(uint64_t bit) const { return raw & bit; }
    void set(uint64_t bit, bool v) { raw = v ? raw | bit : raw & ~bit; }

    bool wrap() const { return get(kWrapBit); }
    void setWrap(bool v) { set(kWrapBit, v); }
    bool wrapContinuation() const { return get(kWrapContinuationBit); }
    void setWrapContinuation(bool v) { set(kWrapContinuationBit, v); }
    bool grapheme() const { return get(kGraphemeBit); }
    void setGrapheme(bool v) { set(kGraphemeBit, v); }
    bool styled() const { return get(kStyledBit); }
    void setStyled(bool v) { set(kStyledBit, v); }
    bool hyperlink() const { return get(kHyperlinkBit); }
    void setHyperlink(bool v) { set(kHyperlinkBit, v); }
    SemanticPrompt semanticPrompt() const {
        return static_cast<SemanticPrompt>((raw & kSemanticMask) >> kSemanticShift);
    }
    void setSemanticPrompt(SemanticPrompt p) {
        raw = (raw & ~kSemanticMask) | (static_cast<uint64_t>(p) << kSemanticShift);
    }
    bool kittyVirtualPlaceholder() const { return get(kKittyPlaceholderBit); }
    void setKittyVirtualPlaceholder(bool v) { set(kKittyPlaceholderBit, v); }
    bool dirty() const { return get(kDirtyBit); }
    void setDirty(bool v) { set(kDirtyBit, v); }
    bool knownBlank() const { return get(kKnownBlankBit); }
    void setKnownBlank(bool v) { set(kKnownBlankBit, v); }
    // True if one of the three marks is set. The marks only say that references may exist, so the
    // cells still have to be looked at.
    bool managedMemory() const { return raw & kManagedMask; }

    friend bool operator==(const Row &, const Row &) = default;
};
static_assert(sizeof(Row) == 8);

} // namespace terminal::page
