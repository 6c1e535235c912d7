/*
 * Seals a byte string under a pass phrase into one malloc'd block and opens such a block again.
 * Both directions derive the same two keys and differ in the order of the other steps: sealing
 * pads, authenticates the padded text and then encrypts it in place, while opening decrypts a copy
 * first and checks the code afterwards, since the code covers the plain text. No state is kept
 * between calls. Botan reports failure by exceptions, which both entry points turn into a null
 * result with a length of 0.
 */
#include "engine/library/crypt.h"

#include <botan/auto_rng.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
#include <botan/mac.h>
#include <botan/mem_ops.h>

#include <cstdlib>
#include <cstring>

// The two key labels: fixed for every build, since every block ever stored
// was made with them.
static const char CRYPT_CIPHER_LABEL[] = "aesky";
static const char CRYPT_AUTH_LABEL[] = "hmac";

// MD5 of label followed by the pass phrase, without separator.
static Botan::secure_vector<uint8_t> crypt_derive_key(const char *label, const char *pass_phrase)
{
    auto md5 = Botan::HashFunction::create_or_throw("MD5");
    md5->update(label);
    md5->update(pass_phrase ? pass_phrase : "");
    return md5->final();
}

// Two 16-byte MD5 digests; the AES-128 key has to be exactly that long.
struct crypt_keys {
    Botan::secure_vector<uint8_t> cipher;
    Botan::secure_vector<uint8_t> auth;
};

static crypt_keys crypt_derive_keys(const char *pass_phrase)
{
    return {crypt_derive_key(CRYPT_CIPHER_LABEL, pass_phrase),
            crypt_derive_key(CRYPT_AUTH_LABEL, pass_phrase)};
}

static Botan::secure_vector<uint8_t> crypt_mac(const crypt_keys &keys,
                                               const Botan::secure_vector<uint8_t> &text)
{
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(MD5)");
    mac->set_key(keys.auth);
    mac->update(text);
    return mac->final();
}

// Runs AES-128-CBC without padding over text in place; an empty text stays empty.
static void crypt_cbc(const crypt_keys &keys, Botan::Cipher_Dir direction, const uint8_t *iv,
                      Botan::secure_vector<uint8_t> &text)
{
    if (text.empty()) return;
    auto mode = Botan::Cipher_Mode::create_or_throw("AES-128/CBC/NoPadding", direction);
    mode->set_key(keys.cipher);
    mode->start(iv, CRYPT_IV_SIZE);
    // The whole text goes through in one call. Without padding its size must be a multiple of 16,
    // which both callers ensure beforehand.
    mode->finish(text);
}

uint8_t *string_encrypt_passphrase(const uint8_t *plain, size_t length, const char *pass_phrase,
                                   size_t *out_length)
{
    if (out_length) *out_length = 0;
    // Rounding up adds at most 15 bytes and the header 32, so this bound keeps the later sums from
    // wrapping. A null plain with length 0 passes and gives a bare 32-byte block.
    if ((!plain && length) || length > SIZE_MAX - CRYPT_HEADER_SIZE - CRYPT_BLOCK_SIZE) return nullptr;
    try {
        crypt_keys keys = crypt_derive_keys(pass_phrase);
        uint8_t iv[CRYPT_IV_SIZE];
        Botan::AutoSeeded_RNG rng;
        rng.randomize(iv, sizeof iv);

        // 0 stays 0, 16 stays 16 and 17 becomes 32: a text that fills its blocks gets no extra
        // one.
        size_t padded = (length + CRYPT_BLOCK_SIZE - 1) / CRYPT_BLOCK_SIZE * CRYPT_BLOCK_SIZE;
        Botan::secure_vector<uint8_t> text(padded, ' ');
        if (length) memcpy(text.data(), plain, length);
        // Taken before crypt_cbc overwrites text with the cipher text.
        Botan::secure_vector<uint8_t> code = crypt_mac(keys, text);
        crypt_cbc(keys, Botan::ENCRYPTION, iv, text);
        if (code.size() != CRYPT_MAC_SIZE || text.size() != padded) return nullptr;

        auto *block = static_cast<uint8_t *>(malloc(CRYPT_HEADER_SIZE + padded));
        if (!block) return nullptr;
        memcpy(block, code.data(), CRYPT_MAC_SIZE);
        memcpy(block + CRYPT_MAC_SIZE, iv, CRYPT_IV_SIZE);
        if (padded) memcpy(block + CRYPT_HEADER_SIZE, text.data(), padded);
        if (out_length) *out_length = CRYPT_HEADER_SIZE + padded;
        return block;
    } catch (...) {
        return nullptr;
    }
}

char *string_decrypt_passphrase(const uint8_t *block, size_t length, const char *pass_phrase,
                                size_t *out_length)
{
    if (out_length) *out_length = 0;
    // The size test has to come before the subtraction, which would wrap for a block shorter than
    // the header.
    if (!block || length < CRYPT_HEADER_SIZE || (length - CRYPT_HEADER_SIZE) % CRYPT_BLOCK_SIZE != 0)
        return nullptr;
    try {
        crypt_keys keys = crypt_derive_keys(pass_phrase);
        Botan::secure_vector<uint8_t> text(block + CRYPT_HEADER_SIZE, block + length);
        crypt_cbc(keys, Botan::DECRYPTION, block + CRYPT_MAC_SIZE, text);
        Botan::secure_vector<uint8_t> code = crypt_mac(keys, text);
        if (code.size() != CRYPT_MAC_SIZE ||
            !Botan::constant_time_compare(code.data(), block, CRYPT_MAC_SIZE))
            return nullptr;

        // The padding cannot be told from spaces that ended the text itself:
        // both go.
        size_t n = text.size();
        while (n > 0 && text[n - 1] == ' ') n--;
        auto *out = static_cast<char *>(malloc(n + 1));
        if (!out) return nullptr;
        if (n) memcpy(out, text.data(), n);
        out[n] = 0;
        // The terminator is not counted; a caller needs this length when the text itself contains
        // zero bytes.
        if (out_length) *out_length = n;
        return out;
    } catch (...) {
        return nullptr;
    }
}
