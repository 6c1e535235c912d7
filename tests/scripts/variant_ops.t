// Variants: both operands promoted to a common kind, compared by it, the
// arithmetic and bitwise operations, and "Variant error" for what a kind
// refuses. Each case prints one line; an error line comes just before the
// case that caused it.
int32 i_neg7 = -7
int32 i_two = 2
int32 i_max = 2147483647
int32 i_zero = 0
int32 i_ten = 10
int32 i_33 = 33
int32 i_64 = 64
uint32 u_seven = 7
uint32 u_two = 2
uint32 u_all = 4294967295
uint32 u_neg7 = 4294967289
int64 l_one = 1
int64 l_big = -5000000000
uint64 q_big = 18000000000000000000
real32 f_half = 0.5
real64 d_one_half = 1.5
real64 d_seven_half = 7.5
string s_ten = "10"
string s_abc = "abc"
string s_abd = "abd"
string s_nine = "9"

variant a = i_neg7
variant b = i_two
variant u = u_seven
variant v = u_two
variant all = u_all
variant m = i_max
variant zero = i_zero
variant ten_i = i_ten
variant c33 = i_33
variant c64 = i_64
variant un7 = u_neg7
variant one64 = l_one
variant big64 = l_big
variant hugeu = q_big
variant half = f_half
variant x = d_one_half
variant y = d_seven_half
variant ten = s_ten
variant abc = s_abc
variant abd = s_abd
variant nine = s_nine
variant nothing
object o1
object o2
variant v1 = o1
variant v2 = o2
variant r

// Promotion
debug("int32 -7 + uint32 2, mixed signedness is int32: " + (a + v))
debug("uint32 2 - uint32 7 stays uint32: " + (v - u))
debug("int32 max + int64 1 is int64: " + (m + one64))
debug("uint64 + uint32 is uint64: " + (hugeu + v))
debug("uint64 + int64 is int64: " + (hugeu + one64))
debug("real64 1.5 + int32 2 is real64: " + (x + b))
debug("real32 0.5 + int32 2 is real64: " + (half + b))
debug("string 10 + uint32 7 is a string: " + (ten + u))
debug("int32 2 + string 10 is a string: " + (b + ten))
debug("string + real64: " + (abc + x))
debug("a null variant acts as uint32 0: " + (nothing + v))
debug("null - uint32 7 wraps as uint32: " + (nothing - u))

// Comparison
debug("real64 1.5 against int32 2: " + (x < b) + (x <= b) + (x == b) + (x != b) + (x > b) + (x >= b))
debug("uint32 max against uint32 2, unsigned: " + (all < v) + " " + (all > v))
debug("uint32 max against int32 2, signed: " + (all < b) + " " + (all > b))
debug("int64 -5000000000 against int32 2: " + (big64 < b))
debug("strings: " + (abc < abd) + (abd < abc) + (abc == abc) + (abc != abd))
debug("uint32 7 against string 9 compares as text: " + (u < nine) + " " + (u > ten))
debug("string 10 equals int32 10 as text: " + (ten == ten_i))
debug("null against uint32 0: " + (nothing == (u - u)))
debug("objects have no order, the failed compare reads as equal: " + (v1 == v2))

// The operations at int32
debug("add sub mul: " + (a + b) + " " + (a - b) + " " + (a * b))
debug("div mod truncate towards zero: " + (a / b) + " " + (a % b))
debug("shl shr (arithmetic): " + (a << b) + " " + (a >> b))
debug("and or xor: " + (a & b) + " " + (a | b) + " " + (a ^ b))
debug("neg: " + (-a))
debug("bit not: " + (~a))
// At other kinds
debug("uint32 shr is logical: " + (un7 >> v))
debug("int32 shl counts modulo 32: " + (b << c33))
debug("real64 div and mod: " + (y / b) + " " + (y % b))
debug("int64 shl by 64: " + (one64 << c64))
debug("real64 by zero: " + (x / zero))
debug("real64 neg: " + (-x))
debug("int64 bit not: " + (~big64))

// Refused kinds: the error, then a zero result of the common kind
debug("int32 by zero: " + (a / zero))
debug("uint32 remainder by zero: " + (u % (u - u)))
debug("bitwise and of a real: " + (x & b))
debug("neg of a uint32: " + (-u))
r = abc - abd
debug("string subtraction gives a string")
r = v1 + b
debug("object plus int32 has no common kind")
system.quit()
