// Error slots: `char** err` is the last parameter of a routine, may be null,
// is left untouched on success and receives a newly allocated (malloc) text
// on failure, which the caller frees.
#pragma once

// Stores a copy of `text` in `slot`; nothing when the slot is null or the text
// empty. A text already in the slot is freed first.
void set_error_text(char** slot, const char* text);

// printf-style variant; the text is cut at 300 bytes.
void set_error_format(char** slot, const char* format, ...) __attribute__((format(printf, 2, 3)));
