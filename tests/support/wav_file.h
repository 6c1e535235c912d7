// PCM WAV fixtures for the sound tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The bytes of a PCM WAV file of interleaved integer samples; 8-bit samples
// are stored unsigned as WAV does.
inline std::string wav_file_bytes(int channels, int bits, int rate, const std::vector<int32_t> &samples)
{
    std::string f;
    auto put = [&f](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) f.push_back(char(uint8_t(v >> (8 * i))));
    };
    uint32_t data_size = uint32_t(samples.size()) * uint32_t(bits / 8);
    f += "RIFF";
    put(36 + data_size, 4);
    f += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(uint32_t(channels), 2);
    put(uint32_t(rate), 4);
    put(uint32_t(rate * channels * bits / 8), 4);
    put(uint32_t(channels * bits / 8), 2);
    put(uint32_t(bits), 2);
    f += "data";
    put(data_size, 4);
    for (int32_t v : samples) put(bits == 8 ? uint32_t(v + 128) : uint32_t(v), bits / 8);
    return f;
}

// Writes such a file at path and gives the path back.
inline std::string wav_file_write(const std::string &path, int channels, int bits, int rate,
                                  const std::vector<int32_t> &samples)
{
    std::string bytes = wav_file_bytes(channels, bits, rate, samples);
    FILE *out = fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr) << path;
    if (out) {
        fwrite(bytes.data(), 1, bytes.size(), out);
        fclose(out);
    }
    return path;
}
