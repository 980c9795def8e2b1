#include "capi/formatter.h"

#include "capi/grid_ref.h"
#include "lib/writer.h"

namespace terminal::c::formatter {

using terminal::formatter::Content;
using terminal::formatter::Extras;
using terminal::formatter::OutputFormat;

FormatterObject FormatterObject::make(const Terminal &t, const lib::allocator::Allocator &alloc) {
    FormatterObject f;
    f.value.terminal = &t;
    f.value.options.output_format = OutputFormat::plain;
    f.value.options.join_soft_wraps = false;
    f.value.options.trim_trailing_spaces = true;
    f.value.content = Content{};
    f.value.extras = Extras::kDefault;
    f.allocator = alloc;
    return f;
}

lib::Status FormatterObject::setSelection(const Ref &start, const Ref &end, bool rectangle) {
    const Terminal &t = *value.terminal;
    if (!gridRefValid(t, start.node, start.x, start.y) || !gridRefValid(t, end.node, end.x, end.y))
        return lib::Error::InvalidValue;
    auto *s = const_cast<PageList::Node *>(start.node);
    auto *e = const_cast<PageList::Node *>(end.node);
    value.content = Content{Selection::untracked(PageList::Pin{s, start.y, start.x, false},
                                                 PageList::Pin{e, end.y, end.x, false}, rectangle)};
    return {};
}

lib::Result<FormatterObject::Owned>
FormatterObject::formatAlloc(const lib::allocator::Allocator &alloc) const {
    if (value.content && value.content->selection) {
        const Selection &sel = *value.content->selection;
        const Terminal &t = *value.terminal;
        if (!gridRefValid(t, sel.start().node, sel.start().x, sel.start().y) ||
            !gridRefValid(t, sel.end().node, sel.end().x, sel.end().y))
            return lib::Error::InvalidValue;
    }
    lib::AllocatingWriter w{alloc};
    if (!value.format(w).ok()) return lib::Error::OutOfMemory;
    auto owned = w.toOwnedSlice();
    if (!owned.ok()) return lib::Error::OutOfMemory;
    return Owned{owned->ptr, owned->len};
}

} // namespace terminal::c::formatter
