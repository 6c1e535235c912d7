// Whole files for tests: their bytes read back, and bytes written (as text
// or as a vector of bytes); and folders of their own for a test's files.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The file's bytes, or `missing` when it cannot be opened.
inline std::string read_file(const std::string &path, const std::string &missing = "(missing)")
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return missing;
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return out;
}

// Writes the bytes as the whole file; a file that cannot be made fails the test.
inline void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The file's bytes; none when it cannot be opened.
inline std::vector<uint8_t> read_file_bytes(const std::string &path)
{
    const std::string text = read_file(path, "");
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// A new folder /tmp/PREFIX_XXXXXX; "" when none could be made (so that a
// failed start never names a folder the test would remove).
inline std::string test_folder_new(const char *prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    return mkdtemp(pattern.data()) ? pattern : std::string();
}

// Removes the folder and everything in it; a folder already gone is fine.
inline void test_folder_remove(const std::string &dir)
{
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}
