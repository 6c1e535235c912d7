// The statistics methods of ARRAY and the distribution functions, as
// tables of cases.
real64 sets[][] = {{3, 1, 2}, {-4, 2, 2, 7.5, -1}, {5}, {1, 2, 4}, {1, 0, 4}, {2, 4, 4, 4, 5, 5, 7, 9}}
loop int32 i = 0 .. sets.length() - 1
  real64 v[] = sets[i]
  debug("set " + i + ": sum " + v.math_sum() + ", average " + v.math_average() + ", min " + v.math_min() + ", max " + v.math_max() + ", minabs " + v.math_minabs() + ", maxabs " + v.math_maxabs())
  debug("  variance popn " + v.math_variance_popn() + ", estd " + v.math_variance_estd() + ", std_dev popn " + v.math_std_dev_popn() + ", estd " + v.math_std_dev_estd())
  debug("  harmonic " + v.math_mean_harmonic() + ", median " + v.math_median() + ", mode " + v.math_mode())
end loop

// An ARRAY without elements gives 0 everywhere.
real64 empty[]
debug("empty: " + empty.math_sum() + " " + empty.math_average() + " " + empty.math_min() + " " + empty.math_max() + " " + empty.math_variance_estd() + " " + empty.math_median() + " " + empty.math_percentile(0.5) + " " + empty.math_rank(1) + " " + empty.math_mode() + " " + math_mode(2, empty))

// Values are read under the keys 0, 1, 2... up to the first missing one,
// and only those count: here 1 and 2.
real64 gap[]
gap[0] = 1
gap[1] = 2
gap[3] = 40
gap["x"] = -70
debug("gap: sum " + gap.math_sum() + ", average " + gap.math_average() + ", min " + gap.math_min() + ", max " + gap.math_max() + ", median " + gap.math_median() + ", rank 1 " + gap.math_rank(1) + ", variance popn " + gap.math_variance_popn())

// Elements of other number types are read as real64.
int32 whole[] = {1, 2, 3, 4}
debug("int32 elements: sum " + whole.math_sum() + ", average " + whole.math_average() + ", median " + whole.math_median() + ", variance estd " + whole.math_variance_estd())
real32 quarters[] = {1.5, 2.5, 3.75}
uint8 bytes[] = {200, 100, 250}
int64 longs[] = {-1, 9223372036854775807}
debug("real32 elements: average " + quarters.math_average() + ", max " + quarters.math_max() + "; uint8 elements: sum " + bytes.math_sum() + ", min " + bytes.math_min() + "; int64 elements: max " + format_scientific(longs.math_max(), 15) + ", min " + longs.math_min())

// Percentile and rank of 3, 1, 2.
real64 three[] = {3, 1, 2}
real64 ps[] = {0, 0.25, 0.5, 0.75, 1, -0.1, 1.1}
loop int32 i = 0 .. ps.length() - 1
  debug("percentile " + ps[i] + ": " + three.math_percentile(ps[i]))
end loop
int64 ks[] = {1, 2, 3, 0, 4, -1}
loop int32 i = 0 .. ks.length() - 1
  debug("rank " + ks[i] + ": " + three.math_rank(ks[i]))
end loop

// The mode in bins of a width: math_mode(width, values).
real64 spread[] = {1, 2, 11, 12, 13, 25}
int64 widths[] = {10, 1, 100, 0, -5}
loop int32 i = 0 .. widths.length() - 1
  debug("mode of width " + widths[i] + ": " + math_mode(widths[i], spread))
end loop
real64 ties[] = {5, 1, 5, 1}
real64 negatives[] = {-1.2, -1.4, 3}
debug("mode on a tie " + ties.math_mode() + ", of negative values " + negatives.math_mode())

// The normal distribution: phi((x - mean) / sd), 0 for sd <= 0.
real64 nx[] = {0, 1.96, 10, -1, 3, 3}
real64 nmean[] = {0, 0, 5, 0, 3, 3}
real64 nsd[] = {1, 1, 2, 1, 0, -1}
loop int32 i = 0 .. nx.length() - 1
  debug("normal value " + nx[i] + ", " + nmean[i] + ", " + nsd[i] + ": " + format_decimal(distribution_normal_value(nx[i], nmean[i], nsd[i]), 12))
end loop
real64 ix1[] = {-1, 1, -1.96, 0, 0}
real64 ix2[] = {1, -1, 1.96, 100, 1}
real64 isd[] = {1, 1, 1, 10, 0}
loop int32 i = 0 .. ix1.length() - 1
  debug("normal interval " + ix1[i] + " .. " + ix2[i] + ", sd " + isd[i] + ": " + format_decimal(distribution_normal_interval(ix1[i], ix2[i], 0, isd[i]), 12))
end loop

// The binomial distribution; beyond 170 trials the normal approximation.
int64 bk[] = {2, 0, 3, 5, -1, 2, 100, 130, 0}
int64 bn[] = {4, 10, 3, 4, 4, 4, 200, 200, 0}
real64 bp[] = {0.5, 0.1, 1, 0.5, 0.5, 1.5, 0.5, 0.5, 0.3}
loop int32 i = 0 .. bk.length() - 1
  debug("binomial " + bk[i] + " of " + bn[i] + " at " + bp[i] + ": " + format_decimal(distribution_binomial_value(bk[i], bn[i], bp[i]), 12))
end loop
int64 bk1[] = {0, 4, 1, 2, 0, 90}
int64 bk2[] = {4, 0, 2, 2, 10, 110}
int64 bn2[] = {4, 4, 4, 4, 4, 200}
loop int32 i = 0 .. bk1.length() - 1
  debug("binomial interval " + bk1[i] + " .. " + bk2[i] + " of " + bn2[i] + " at 0.5: " + format_decimal(distribution_binomial_interval(bk1[i], bk2[i], bn2[i], 0.5), 12))
end loop
system.quit()
