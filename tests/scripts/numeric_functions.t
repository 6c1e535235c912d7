// The mathematics natives of the number classes as tables of cases, each
// result written with twelve digits after the point.
method sci(real64 x) returns string
  return format_scientific(x, 12)
end method

real64 angles[] = {0, 0.5, 1, -2}
loop int32 i = 0 .. angles.length() - 1
  real64 x = angles[i]
  debug("x " + x + ": sin " + sci(sin(x)) + ", cos " + sci(cos(x)) + ", tan " + sci(tan(x)) + ", atan " + sci(atan(x)))
end loop
real64 sines[] = {-1, 0, 0.5, 1}
loop int32 i = 0 .. sines.length() - 1
  real64 x = sines[i]
  debug("x " + x + ": asin " + sci(asin(x)) + ", acos " + sci(acos(x)))
end loop
real64 positives[] = {1, 2, 10, 1000, 0.001}
loop int32 i = 0 .. positives.length() - 1
  real64 x = positives[i]
  debug("x " + x + ": exp " + sci(exp(x)) + ", ln " + sci(ln(x)) + ", log " + sci(log(x)) + ", sqrt " + sci(sqrt(x)))
end loop
real64 signed[] = {-2.5, 0, 3}
loop int32 i = 0 .. signed.length() - 1
  real64 x = signed[i]
  debug("x " + x + ": abs " + abs(x) + ", sign " + sign(x) + ", floor " + floor(x) + ", ceil " + ceil(x))
end loop

// atan2(x, y) is the angle of the point (x, y).
real64 points_x[] = {0, 1, -1, 0, 1}
real64 points_y[] = {1, 0, 0, -1, 1}
loop int32 i = 0 .. points_x.length() - 1
  debug("atan2(" + points_x[i] + ", " + points_y[i] + ") " + sci(atan2(points_x[i], points_y[i])))
end loop
real64 bases[] = {2, 2, 10, 0, 9}
real64 powers[] = {10, 0.5, -2, 0, 1.5}
loop int32 i = 0 .. bases.length() - 1
  debug("pow(" + bases[i] + ", " + powers[i] + ") " + sci(pow(bases[i], powers[i])))
end loop

// One or more arguments.
debug("max " + max(3) + " " + max(1, 5, 2) + ", min " + min(7) + " " + min(4, -1, 3) + ", sum " + sum(2) + " " + sum(1, 2, 3.5))

// Degrees and radians go through the real32 value of pi.
debug("to_degrees(pi) " + sci(to_degrees(pi)) + ", to_degrees(1) " + sci(to_degrees(1)))
debug("to_radians(180) " + sci(to_radians(180)) + ", to_radians(90) " + sci(to_radians(90)))

// math_round: half up for positive values, toward zero for negative ones.
real64 rounds[] = {2.5, 2.49, 0.5, 0, -2.5, -2.7, 10000000000.5}
loop int32 i = 0 .. rounds.length() - 1
  debug("math_round(" + rounds[i] + ") " + math_round(rounds[i]))
end loop

// math_fact: n! for 0 <= n <= 170, else 0.
int64 facts[] = {0, 1, 5, 20, 170, 171, -1}
loop int32 i = 0 .. facts.length() - 1
  debug("math_fact(" + facts[i] + ") " + format_scientific(math_fact(facts[i]), 15))
end loop

// Texts of numbers.
int32 codes[] = {65, 0x263A, 48}
int32 hexes[] = {255, 0, -1, 0x7FFFFFFF}
loop int32 i = 0 .. codes.length() - 1
  debug("to_string(" + codes[i] + ") " + to_string(codes[i]))
end loop
loop int32 i = 0 .. hexes.length() - 1
  debug("to_hex(" + hexes[i] + ") " + to_hex(hexes[i]) + ", to_int " + to_int(hexes[i]))
end loop

// Money over periods.
debug("math_fv(100, 0.05, 2) " + sci(math_fv(100, 0.05, 2)) + ", math_pv(110.25, 0.05, 2) " + sci(math_pv(110.25, 0.05, 2)))

// The same natives as methods of a value of any number type.
int32 nine = 9
uint8 small = 200
real32 quarter = 0.25
debug("nine.sqrt() " + nine.sqrt() + ", small.max(300) " + small.max(300) + ", quarter.pow(0.5) " + quarter.pow(0.5) + ", quarter.floor() " + quarter.floor())
system.quit()
