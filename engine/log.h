// The diagnostic channel: text lines to the debug channel (standard error),
// error texts to a replaceable handler, and the printf-style formatter both use.
#pragma once
#include <cstdarg>
#include <cstddef>

// printf-style formatting into out (size bytes, always zero-terminated when
// size > 0; a cut text ends on a whole UTF-8 character). Every standard
// conversion, plus: %ls a const char16_t* UTF-16 text (null prints "(null)"),
// %lc a char16_t (passed as int), %I64d/%I64i/%I64u/%I64x/%I64X/%I64o 64-bit
// integers. Returns the bytes the whole text needs, without the zero.
int format_text(char *out, size_t size, const char *format, va_list args);

// Formats into 8,192 bytes and writes the text, at most 1,024 characters, to
// the debug channel in one piece. Callers put the trailing "\n" in the format.
// Any thread may call it.
void log_printf(const char *format, ...);

// Takes the finished text, zero-terminated UTF-8.
typedef void (*error_message_handler)(const char *text);

// Formats into 2,048 bytes and hands the text to the installed handler, or
// without one writes it to the log with "\n" appended. Main thread.
void error_message(const char *format, ...);
// Null restores the default (the log).
void set_error_message_handler(error_message_handler handler);
