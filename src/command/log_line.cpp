// The text of one log line: bytes and formatted text put in with the line's
// bound kept, a child's output escaped where it is not printable UTF-8, and
// UTF-16 paths converted exactly.
#include "log_line.h"

#include "format.h"
#include "utf8.h"

#include <cstdio>
#include <cstring>

namespace {

void append_hex_escape(Line &line, unsigned char byte) {
    append_formatted(line, "\\x%02x", byte);
}

// How many bytes the printable UTF-8 character at `bytes` takes, or 0 when
// the first byte is a control character or starts no valid sequence.
std::size_t printable_sequence(const unsigned char *bytes, std::size_t left) {
    unsigned value = 0;
    std::size_t length = decode_utf8(bytes, left, &value);
    // U+0080 to U+009F are control characters too.
    bool control = value < 0x20 || (value >= 0x7f && value < 0xa0);
    if (length == 0 || control) {
        return 0;
    }
    return length;
}

} // namespace

void append_raw(Line &line, const char *bytes, std::size_t length) {
    // Two bytes stay free for the CR LF.
    if (line.too_long || length > LINE_SIZE - 2 - line.used) {
        line.too_long = true;
        return;
    }
    std::memcpy(line.text + line.used, bytes, length);
    line.used += length;
}

void append_text(Line &line, const char *text) {
    append_raw(line, text, std::strlen(text));
}

void append_format(Line &line, const char *format, std::va_list arguments) {
    if (line.too_long) {
        return;
    }
    std::size_t room = LINE_SIZE - 2 - line.used;
    int written = std::vsnprintf(line.text + line.used, room + 1, format, arguments);
    if (!fits_buffer(written, room + 1)) {
        line.too_long = true;
        return;
    }
    line.used += static_cast<std::size_t>(written);
}

void append_formatted(Line &line, const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    append_format(line, format, arguments);
    va_end(arguments);
}

void append_escaped(Line &line, const char *bytes, std::size_t length) {
    const unsigned char *at = reinterpret_cast<const unsigned char *>(bytes);
    std::size_t left = length;
    while (left > 0 && !line.too_long) {
        std::size_t sequence = printable_sequence(at, left);
        if (sequence == 0) {
            append_hex_escape(line, *at);
            sequence = 1;
        } else {
            append_raw(line, reinterpret_cast<const char *>(at), sequence);
        }
        at += sequence;
        left -= sequence;
    }
}

namespace {

void append_code_point(Line &line, unsigned value) {
    char bytes[4];
    std::size_t length;
    if (value < 0x80) {
        bytes[0] = static_cast<char>(value);
        length = 1;
    } else if (value < 0x800) {
        bytes[0] = static_cast<char>(0xc0 | (value >> 6));
        bytes[1] = static_cast<char>(0x80 | (value & 0x3f));
        length = 2;
    } else if (value < 0x10000) {
        bytes[0] = static_cast<char>(0xe0 | (value >> 12));
        bytes[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | (value & 0x3f));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xf0 | (value >> 18));
        bytes[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3f));
        bytes[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3f));
        bytes[3] = static_cast<char>(0x80 | (value & 0x3f));
        length = 4;
    }
    append_escaped(line, bytes, length);
}

} // namespace

void append_utf16(Line &line, const char16_t *text) {
    for (const char16_t *c = text; *c != 0 && !line.too_long; c++) {
        unsigned unit = *c;
        if (unit >= 0xd800 && unit <= 0xdbff && c[1] >= 0xdc00 && c[1] <= 0xdfff) {
            unsigned low = c[1];
            c++;
            append_code_point(line, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            append_formatted(line, "\\u%04X", unit);
        } else {
            append_code_point(line, unit);
        }
    }
}

void start_plain_line(Line &line) {
    line.used = 0;
    line.start = 0;
    line.too_long = false;
}
