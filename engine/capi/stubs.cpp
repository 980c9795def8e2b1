// Placeholders for the C functions whose modules have not landed yet: each
// refuses its call. Delete an entry when its real definition arrives.
#include "capi/handle.h"
