// This build has no spawn server: it writes no event and fails, so a
// parent sees the server end before it could serve anything.
#include "spawn_server.h"

#include "diag.h"

namespace spawn_server {

int run() {
    diag::line("spawn server unavailable in this build\n");
    return 1;
}

} // namespace spawn_server
