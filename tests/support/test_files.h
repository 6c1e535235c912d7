// Whole files for tests: their bytes read back, and bytes written.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
