// The constants of the number classes, through every name of each class.
debug("int8 " + int8.min + " .. " + int8.max)
debug("int16 " + int16.min + " .. " + int16.max)
debug("int32 " + int32.min + " .. " + int32.max + ", int " + int.min + " .. " + int.max)
debug("int64 " + int64.min + " .. " + int64.max)
debug("uint8 " + uint8.min + " .. " + uint8.max)
debug("uint16 " + uint16.min + " .. " + uint16.max)
debug("uint32 " + uint32.min + " .. " + uint32.max + ", uint " + uint.min + " .. " + uint.max)
debug("uint64 " + uint64.min + " .. " + uint64.max)
debug("bool " + bool.false + " " + bool.true)

// The constants keep their types: one past the top wraps at that width.
int64 wide = int32.max
wide += 1
uint64 top = uint64.max
top += 1
int8 small = int8.max
small += 1
debug("int32.max + 1 as int64 " + wide + ", uint64.max + 1 " + top + ", int8.max + 1 " + small)

// The real constants, written with all their digits.
debug("real64 digits " + real64.digits + ", mantissa " + real64.mantissa)
debug("real64 max " + format_scientific(real64.max, 15) + ", min " + format_scientific(real64.min, 15))
debug("real64 epsilon " + format_scientific(real64.epsilon, 15) + ", 1 + epsilon > 1: " + (1 + real64.epsilon > 1) + ", 1 + epsilon / 2 > 1: " + (1 + real64.epsilon / 2 > 1))
debug("real32 digits " + real32.digits + ", mantissa " + real32.mantissa + ", real " + real.digits + " " + real.mantissa)
debug("real32 max " + format_scientific(real32.max, 15) + ", min " + format_scientific(real32.min, 15) + ", real max " + format_scientific(real.max, 15))
debug("real32 epsilon " + format_scientific(real32.epsilon, 15))
// min is the most negative finite value, not the smallest positive one.
debug("min below zero: " + (real64.min < 0) + (real32.min < 0))

// Infinity and NaN: is_infinity holds for both, is_nan only for NaN; NaN
// equals nothing, itself included.
real64 specials[] = {real64.infinity, real32.infinity, real64.nan, real32.nan, real64.max, 0}
loop int32 i = 0 .. specials.length() - 1
  real64 x = specials[i]
  debug("special " + i + ": " + x + ", is_infinity " + x.is_infinity() + ", is_nan " + is_nan(x) + ", equals itself " + (x == x))
end loop
debug("infinity above max " + (real64.infinity > real64.max) + ", -infinity below min " + (-real64.infinity < real64.min))
system.quit()
