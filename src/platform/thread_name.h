#pragma once
// Thread names. The system's names are up to 26 characters; Linux keeps
// 15 bytes, so the name is cut to fit.

#include <string>
#include <string_view>

namespace platform {

inline constexpr size_t kMaxThreadNameBytes = 15;

// The name as Linux will hold it.
std::string truncated_thread_name(std::string_view name);

// Names the calling thread (best effort: a failure leaves the old name).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it.
std::string current_thread_name();

} // namespace platform
