// This build forwards no status line. The forwarder never lets an internal
// failure change its exit status, so without a forwarder it succeeds
// quietly and prints nothing.
#include "statusline.h"

namespace statusline {

int run() { return 0; }

} // namespace statusline
