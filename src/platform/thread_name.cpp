/*
 * Sets and reads the calling thread's name through pthread, cutting new names to fit.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

std::string truncated_thread_name(std::string_view name) {
    return std::string(name.substr(0, kMaxThreadNameBytes));
}

void set_current_thread_name(std::string_view name) {
    // Uncut, a name of 16 bytes or more would be refused with ERANGE.
    std::string n = truncated_thread_name(name);
    (void)pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
    char buf[32] = {};
    // A failed read yields an empty string.
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

} // namespace platform
