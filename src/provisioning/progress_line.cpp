// The text of a download's progress line: the label and the sizes, cut to
// whole characters and padded to the console's columns, a CJK character
// counted two and a byte that is not UTF-8 one.
#include "download_steps.h"

#include "../command/format.h"
#include "../command/utf8.h"

#include <cstdio>
#include <cstring>

namespace {

// Megabytes as Explorer counts them (1,048,576 bytes) with one decimal.
int format_megabytes(unsigned long long bytes, char *buffer, std::size_t size) {
    unsigned long long tenths = bytes / (1024 * 1024 / 10);
    return std::snprintf(buffer, size, "%llu.%llu MB", tenths / 10, tenths % 10);
}

// The wide characters of East Asian scripts, as a console draws them.
std::size_t columns_of(unsigned long code_point) {
    bool wide = (code_point >= 0x1100 && code_point <= 0x115F) ||
                (code_point >= 0x2E80 && code_point <= 0xA4CF) ||
                (code_point >= 0xAC00 && code_point <= 0xD7A3) ||
                (code_point >= 0xF900 && code_point <= 0xFAFF) ||
                (code_point >= 0xFE30 && code_point <= 0xFE4F) ||
                (code_point >= 0xFF00 && code_point <= 0xFF60) ||
                (code_point >= 0xFFE0 && code_point <= 0xFFE6) || code_point >= 0x20000;
    return wide ? 2 : 1;
}

// How many bytes of the `left` at `text` the next character takes (one for
// a byte that is not UTF-8), and how many columns it takes.
std::size_t next_character(const unsigned char *text, std::size_t left, std::size_t *width) {
    unsigned code_point = 0;
    std::size_t length = decode_utf8(text, left, &code_point);
    if (length == 0) {
        *width = 1;
        return 1;
    }
    *width = columns_of(code_point);
    return length;
}

} // namespace

std::size_t count_columns(const char *text) {
    std::size_t columns = 0;
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    std::size_t left = std::strlen(text);
    while (left > 0) {
        std::size_t width;
        std::size_t length = next_character(at, left, &width);
        columns += width;
        at += length;
        left -= length;
    }
    return columns;
}

bool compose_progress_line(const char *label, unsigned long long received, long long total,
                           std::size_t columns_allowed, char *buffer, std::size_t size) {
    char done[COUNT_SIZE];
    char whole[COUNT_SIZE];
    char text[LINE_SIZE];
    int written;
    format_megabytes(received, done, sizeof done);
    if (total == SIZE_NOT_PINNED) {
        written = std::snprintf(text, sizeof text, "%s  %s", label, done);
    } else {
        format_megabytes(static_cast<unsigned long long>(total), whole, sizeof whole);
        written = std::snprintf(text, sizeof text, "%s  %s / %s", label, done, whole);
    }
    if (!fits_buffer(written, sizeof text) || size < 2) {
        return false;
    }
    // Whole characters only, up to the width; then blanks to it, so that no
    // piece of a longer line before stays visible.
    std::size_t used = 0;
    std::size_t columns = 0;
    buffer[used++] = '\r';
    const unsigned char *at = reinterpret_cast<const unsigned char *>(text);
    std::size_t left = std::strlen(text);
    while (left > 0) {
        std::size_t width;
        std::size_t length = next_character(at, left, &width);
        if (columns + width > columns_allowed) {
            break;
        }
        if (used + length >= size) {
            return false;
        }
        std::memcpy(buffer + used, at, length);
        used += length;
        columns += width;
        at += length;
        left -= length;
    }
    for (; columns < columns_allowed; columns++) {
        if (used + 1 >= size) {
            return false;
        }
        buffer[used++] = ' ';
    }
    buffer[used] = '\0';
    return true;
}
