// Operators by precedence, folding, literals, escapes, class constants.
int32 a = 7
int32 b = 3
debug("arith " + (a + b) + " " + (a - b) + " " + (a * b) + " " + (a / b) + " " + (a % b))
debug("precedence " + (2 + 3 * 4) + " " + ((2 + 3) * 4) + " " + (a + b * 2))
debug("unary " + (-a) + " " + (~a) + " " + (!a) + " " + (+a))
debug("bits " + (a & b) + " " + (a | b) + " " + (a ^ b) + " " + (a << 2) + " " + (a >> 1))
debug("compare " + (a < b) + (a <= b) + (a > b) + (a >= b) + (a == b) + (a != b) + (a <> b))
debug("logic " + (a > 1 && b > 1) + (a > 9 || b > 9) + (a > 1 and b > 9) + (a > 9 or b > 1) + (a > 1 xor b > 1))
debug("not " + (not a > 9) + " " + (not 1 || 0))
debug("folded " + (1 || 0 and 0))
real64 r = a / 2.0
debug("real " + r + " " + (r * 2))
real32 f = 0.25
debug("real32 " + f)
uint32 u = 0xff
debug("hex " + u + " bin " + 0b101 + " big " + 4294967296)
int64 big = 1
big = big << 40
debug("int64 " + big)
debug("pi " + pi + " e " + e)
debug("string " + "con" + "cat" + " " + ("a" == "a") + " " + ("a" < "b"))
string s = "Hello"
debug("chain " + s.left(2).upper() + " " + s.length())
debug("escapes 'q' \x41\101 tab[\t]")
debug('single "double" `back`')
debug("class constants " + color.red + " " + color.red.r + " " + color.red.g)
debug("int8 max " + int8.max)
uint8 wrapped = 250
wrapped += 10
debug("uint8 wraps " + wrapped)
int32 from_real = 7.9
debug("real to int32 " + from_real)
string s_num = "n" + 2.5
debug(s_num)
system.quit()
