// A byte sink the engine's renderers write to; its failure is returned to the
// renderer's caller unchanged.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib {

class Writer {
  public:
    virtual ~Writer() = default;
    [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

// Appends to a string; never fails. For tests and small callers.
class StringWriter final : public Writer {
  public:
    std::string out;
    Status write(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
};

} // namespace lib
