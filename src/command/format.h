// Bounded formatting: every text the program composes goes through snprintf
// into a buffer of a fixed size, and a text that does not fit is never used.
#pragma once

#include <cstddef>

// True when snprintf's result says the whole text fit a buffer of this size.
inline bool fits_buffer(int written, std::size_t size) {
    return written >= 0 && static_cast<std::size_t>(written) < size;
}
