/*
 * Checks pass phrase encryption by sending texts through encrypt() and decrypt(), which wrap the
 * two library calls and turn their malloc-style results into standard containers. A block is a
 * 16-byte code, a 16-byte vector and then cipher text in 16-byte steps. Rejection shows up as the
 * text "<null>", so a test can tell it from a valid empty text. The last test decrypts fixed
 * bytes, because a round trip would still pass if both directions changed together.
 */
#include "engine/library/crypt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using block_ptr = std::unique_ptr<uint8_t, free_deleter>;
using text_ptr = std::unique_ptr<char, free_deleter>;

std::vector<uint8_t> encrypt(const std::string &plain, const char *pass)
{
    // Starts at a value no caller expects, so a length the library fails to set shows up in the
    // size checks.
    size_t n = 99;
    block_ptr block(
        string_encrypt_passphrase(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), pass, &n));
    EXPECT_NE(block, nullptr);
    // EXPECT_NE records the failure but carries on, so this return keeps the null pointer from
    // being read.
    if (!block) return {};
    return std::vector<uint8_t>(block.get(), block.get() + n);
}

// The decrypted text, or "<null>" when the block was rejected.
std::string decrypt(const std::vector<uint8_t> &block, const char *pass)
{
    size_t n = 99;
    text_ptr text(string_decrypt_passphrase(block.data(), block.size(), pass, &n));
    if (!text) {
        EXPECT_EQ(n, 0u);
        return "<null>";
    }
    // The buffer holds one byte more than n: a terminator that the length leaves out.
    EXPECT_EQ(text.get()[n], 0);
    return std::string(text.get(), n);
}

std::vector<uint8_t> from_hex(const char *hex)
{
    std::vector<uint8_t> out;
    // Takes two digits per byte; an odd last digit is dropped.
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

TEST(crypt, round_trips_with_block_sizes)
{
    struct row {
        size_t length;
        size_t block;
    };
    // Size is 32 plus the length rounded up to 16: 17 gives 32 + 32 = 64. A full 16 gets no extra
    // padding block, and an empty text is the header alone.
    const row rows[] = {{0, 32}, {1, 48}, {15, 48}, {16, 48}, {17, 64}, {32, 64}, {33, 80}};
    for (const row &r : rows) {
        std::string plain;
        // Letters only, since trailing spaces would not come back.
        for (size_t i = 0; i < r.length; i++) plain += char('a' + i % 26);
        std::vector<uint8_t> block = encrypt(plain, "secret");
        EXPECT_EQ(block.size(), r.block) << r.length;
        EXPECT_EQ(decrypt(block, "secret"), plain) << r.length;
    }
}

TEST(crypt, every_call_takes_a_new_vector)
{
    std::vector<uint8_t> a = encrypt("same text", "pw"), b = encrypt("same text", "pw");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(memcmp(a.data() + CRYPT_MAC_SIZE, b.data() + CRYPT_MAC_SIZE, CRYPT_IV_SIZE), 0);
    EXPECT_NE(a, b);
    // The code covers the plain text only, so it is the same for both.
    EXPECT_EQ(memcmp(a.data(), b.data(), CRYPT_MAC_SIZE), 0);
    EXPECT_EQ(decrypt(a, "pw"), "same text");
    EXPECT_EQ(decrypt(b, "pw"), "same text");
}

TEST(crypt, trailing_spaces_go_with_the_padding)
{
    EXPECT_EQ(decrypt(encrypt("ends in spaces   ", "k"), "k"), "ends in spaces");
    EXPECT_EQ(decrypt(encrypt("  lead", "k"), "k"), "  lead");
    EXPECT_EQ(decrypt(encrypt("   ", "k"), "k"), "");
    // Bytes other than spaces survive, a zero byte included.
    std::string with_zero("a\0b", 3);
    EXPECT_EQ(decrypt(encrypt(with_zero, "k"), "k"), with_zero);
}

TEST(crypt, pass_phrases)
{
    std::vector<uint8_t> block = encrypt("message", "right");
    EXPECT_EQ(decrypt(block, "wrong"), "<null>");
    EXPECT_EQ(decrypt(block, ""), "<null>");
    EXPECT_EQ(decrypt(block, "righ"), "<null>");
    EXPECT_EQ(decrypt(block, "right"), "message");
    // A null pass phrase is the empty one; UTF-8 pass phrases are bytes like any other.
    EXPECT_EQ(decrypt(encrypt("x", nullptr), ""), "x");
    EXPECT_EQ(decrypt(encrypt("x", "p\xc3\xa4ss"), "p\xc3\xa4ss"), "x");
}

TEST(crypt, rejects_changed_or_malformed_blocks)
{
    std::vector<uint8_t> block = encrypt("the quick brown fox", "pw");
    ASSERT_EQ(block.size(), 64u);
    // Any changed byte: code, vector or cipher text.
    for (size_t i = 0; i < block.size(); i++) {
        std::vector<uint8_t> bad = block;
        // Flipping one bit guarantees a different byte, and the fresh copy keeps it the only
        // change.
        bad[i] ^= 0x01;
        EXPECT_EQ(decrypt(bad, "pw"), "<null>") << "byte " << i;
    }
    struct row {
        size_t keep;
        const char *why;
    };
    // 48 leaves a whole cipher block after the header, so its length is well formed and the code
    // has to expose the loss.
    const row cuts[] = {{0, "empty"},       {16, "code only"},  {31, "short header"},
                        {33, "part block"}, {47, "part block"}, {48, "lost last block"}};
    for (const row &c : cuts) {
        std::vector<uint8_t> cut(block.begin(), block.begin() + long(c.keep));
        EXPECT_EQ(decrypt(cut, "pw"), "<null>") << c.why;
    }
    // Nonzero beforehand, to prove that rejection clears the length.
    size_t n = 7;
    EXPECT_EQ(string_decrypt_passphrase(nullptr, 64, "pw", &n), nullptr);
    EXPECT_EQ(n, 0u);
}

// A block made once with this build's format: keys, labels, cipher and code
// must keep decrypting it, since stored texts depend on them.
TEST(crypt, decrypts_a_stored_block)
{
    std::vector<uint8_t> stored =
        from_hex("4e02e074a235ceb1adf7641a13e4a1d45b2b9554eff386521e2fd9aecb8534b4"
                 "354a32566a551ab9ac2328377c2d6353d41aed33ec1caa5a8c2d3706777d8ca6");
    EXPECT_EQ(decrypt(stored, "stored pass"), "Stored text, 1234567890!");
    EXPECT_EQ(decrypt(stored, "stored pas"), "<null>");
}

} // namespace
