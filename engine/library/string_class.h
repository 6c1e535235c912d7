// The script class `string` (type 11): the methods of script strings, the two
// number formatting methods on NUMERIC, `join` on ARRAY and the global
// `debugbreak`; and the checksum, digest and base64 routines they use.
#pragma once
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cstddef>
#include <cstdint>

// CRC-32 of ISO 3309 / ITU-T V.42 (reflected 0xEDB88320, initial and final
// value inverted); 0 for no bytes.
uint32_t string_crc32(const void *bytes, size_t n);
// MD5 (RFC 1321): the 16-byte digest.
void string_md5(const void *bytes, size_t n, uint8_t digest[16]);

// Base64 with the standard alphabet and "=" padding. Characters the encoding
// of n bytes takes, without the zero that follows them.
size_t string_base64_length(size_t n);
// Writes the text and a zero into out (string_base64_length(n) + 1 bytes);
// returns the characters written.
size_t string_base64_encode(const uint8_t *in, size_t n, char *out);
// Decodes the zero-terminated text in place, four characters at a time: the
// number of bytes produced, or -1 when a character is outside the alphabet
// (a zero inside a group of four included). "=" in the third place ends the
// text with one byte of that group, in the fourth with two.
int64_t string_base64_decode(char *text);

// The UTF-8 form of a string's units (embedded zeros kept), as a new buffer
// of those bytes followed by one zero; length in bytes.
byte_buffer *string_utf8_of(const wstring *s);

// What `eval` does with its text: the compile driver compiles it (file name
// as given) and runs it inside the program's code; nothing runs when errors
// were counted. Until one is installed, eval reports "error: eval is not
// available".
typedef void (*string_compile_fn)(const wstring *text, const char *file_name, byte_buffer *program);
void string_class_set_compiler(string_compile_fn compile);

// Registers the class `string`, its methods and the methods on NUMERIC,
// ARRAY and the global function this module owns.
void string_class_register();
