// Procedural noise images: Perlin's gradient noise in three dimensions summed
// over octaves (fractional Brownian motion, turbulence, summed multifractal,
// heterogeneous terrain, hybrid multifractal), normalised to 0..1. One noise
// state serves every call and is rebuilt from the runtime's generator at the
// start of each image, so two calls give different noise. Main thread only.
#pragma once
#include <cstdint>

// Most octaves a noise image sums.
constexpr int NOISE_MAX_OCTAVES = 16;

// Each answers a new array of width * height values in row order, freed
// with free(); null for a size below 1 or too large to allocate. Octaves
// are clamped to 0..16.
float *noise_fbm_image(float h, float lacunarity, int octaves, int width, int height);
float *noise_turbulence_image(float h, float lacunarity, int octaves, int width, int height);
float *noise_multifractal_image(float h, float lacunarity, int octaves, float offset, int width, int height);
float *noise_hetero_multifractal_image(float h, float lacunarity, int octaves, float offset, int width,
                                       int height);
float *noise_hybrid_multifractal_image(float h, float lacunarity, int octaves, float offset, int width,
                                       int height);

// Gradient noise of the current state at one point (about -1..1).
float noise_at(float x, float y, float z);
