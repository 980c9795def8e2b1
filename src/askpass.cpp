// This build has no askpass relay: the prompt cannot be answered, so the
// role reports that and fails, as an askpass program that cannot reach
// its user does.
#include "askpass.h"

#include "diag.h"

namespace askpass {

int run(std::string_view, std::string_view) {
    diag::line("askpass: no relay is available in this build\n");
    return 1;
}

} // namespace askpass
