// The one UTF-8 decoder of the program, strict as the log needs it.
#include "utf8.h"

std::size_t decode_utf8(const unsigned char *bytes, std::size_t left, unsigned *code_point) {
    if (left == 0) {
        return 0;
    }
    unsigned char first = bytes[0];
    if (first < 0x80) {
        *code_point = first;
        return 1;
    }
    std::size_t length;
    unsigned value;
    unsigned smallest;
    // Lead bytes 0xc0 and 0xc1 are refused here because every two-byte form they start is
    // overlong, and leads above 0xf4 could only give values past U+10FFFF.
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        value = first & 0x1fu;
        smallest = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        value = first & 0x0fu;
        smallest = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        value = first & 0x07u;
        smallest = 0x10000;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so the loop never reads past `left`.
    if (left < length) {
        return 0;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    for (std::size_t i = 1; i < length; i++) {
        if ((bytes[i] & 0xc0u) != 0x80u) {
            return 0;
        }
        value = (value << 6) | (bytes[i] & 0x3fu);
    }
    // E0 and F0 leads pass the range checks above, so overlong three- and four-byte forms are
    // caught only here.
    bool overlong = value < smallest;
    bool surrogate = value >= 0xd800 && value <= 0xdfff;
    if (overlong || surrogate || value > 0x10ffff) {
        return 0;
    }
    *code_point = value;
    return length;
}
