/* Compiled as strict C99 by the build: the public header must stay plain C. */
#include "rezeded.h"

static void on_bell(RezededTerminal *t, void *userdata) {
    (void)t;
    (void)userdata;
}

const void *rezeded_header_c99_check(void);
const void *rezeded_header_c99_check(void) { return REZEDED_CALLBACK(on_bell); }
