// One line of quarlix.log as it is composed, shared by the files of the log:
// its bytes, how far it is used, and the ways text goes into it. A line
// that would not fit is marked too long, and the text put in after that is
// dropped.
#pragma once

#include "log.h"

#include <cstdarg>
#include <cstddef>

// The longest line: a path of 1024 UTF-16 units with every unit written as
// "\uXXXX", or a 1023-byte output line with every byte written as "\xNN".
const std::size_t LINE_SIZE = 8192;

struct Line {
    char text[LINE_SIZE];
    std::size_t used;
    // Where the text after the milliseconds starts.
    std::size_t start;
    bool too_long;
};

// The line emptied, its text to start at its first byte.
void start_plain_line(Line &line);
void append_raw(Line &line, const char *bytes, std::size_t length);
void append_text(Line &line, const char *text);
void append_format(Line &line, const char *format, std::va_list arguments);
void append_formatted(Line &line, const char *format, ...) QUARLIX_PRINTF_FORMAT(2, 3);
// The bytes as they are, except that control characters and bytes that are
// not UTF-8 are written as \xNN.
void append_escaped(Line &line, const char *bytes, std::size_t length);
// UTF-16 as Windows gave it, converted exactly: a surrogate without its
// partner has no UTF-8 form and is written as \uXXXX.
void append_utf16(Line &line, const char16_t *text);
