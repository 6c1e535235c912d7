// Pass-phrase encryption of byte strings, behind the string methods encrypt
// and decrypt. A block is: HMAC-MD5 of the padded plain text (16 bytes), the
// initialisation vector (16 bytes), then the AES-128-CBC cipher text of the
// padded plain text. The plain text is padded with spaces to a multiple of 16
// bytes; both keys are MD5 of a fixed label followed by the pass phrase. The
// format is stored by scripts, so none of it may change.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes of the block header (code + vector) and of one cipher block.
enum : size_t {
    CRYPT_MAC_SIZE = 16,
    CRYPT_IV_SIZE = 16,
    CRYPT_HEADER_SIZE = CRYPT_MAC_SIZE + CRYPT_IV_SIZE,
    CRYPT_BLOCK_SIZE = 16,
};

// A new block (free() it) holding the encrypted plain bytes, with its length
// in *out_length; null when the library fails. A null pass phrase is "".
uint8_t *string_encrypt_passphrase(const uint8_t *plain, size_t length, const char *pass_phrase,
                                   size_t *out_length);

// The decrypted text of a block as new zero-terminated bytes (free() it),
// without its trailing spaces, and its length in *out_length. Null for a
// block shorter than 32 bytes, a cipher text that is not whole blocks, a
// wrong pass phrase or any changed byte (the authentication code decides).
char *string_decrypt_passphrase(const uint8_t *block, size_t length, const char *pass_phrase,
                                size_t *out_length);
