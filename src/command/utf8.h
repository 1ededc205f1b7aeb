// UTF-8 as the program reads it in text it did not write (a child's output, a
// label): strictly, one character at a time, so that the log and the
// progress line agree on what is a character and what is a stray byte.
#pragma once

#include <cstddef>

// How many of the `left` bytes at `bytes` the UTF-8 character there takes,
// with its code point in *code_point; 0 when they start no valid sequence: a
// byte that starts none, a sequence cut short, an overlong form, a surrogate
// or a value past U+10FFFF.
std::size_t decode_utf8(const unsigned char *bytes, std::size_t left, unsigned *code_point);
