// This build has no inbox long-poll: there is nothing to wait for, so it
// ends at once without a wake text, as a poll that found no news does.
#include "inbox_wait.h"

namespace inbox_wait {

int run() { return 0; }

} // namespace inbox_wait
