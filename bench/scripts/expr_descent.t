// A recursive descent evaluator over an array of tokens: expressions of
// sums, products and parentheses, made up by a small random generator,
// each parsed and evaluated many times. Tokens are numbers 0..999 and
// operators coded as 1000 (+), 1001 (-), 1002 (*), 1003 (open), 1004 (close),
// 1005 (end).
int32 tokens[]
int32 count = 0
int32 pos = 0
int32 seed = 12345
method next_random(int32 n) returns int32
  seed = (seed * 1103 + 12345) % 65536
  return seed % n
end method
method emit(int32 t)
  tokens[count] = t
  count += 1
end method
method make_expr(int32 depth)
  make_term(depth)
  loop next_random(3) == 0
    emit(1000 + next_random(2))
    make_term(depth)
  end loop
end method
method make_term(int32 depth)
  make_factor(depth)
  loop next_random(3) == 0
    emit(1002)
    make_factor(depth)
  end loop
end method
method make_factor(int32 depth)
  int32 open = 0
  if depth > 0
    open = next_random(2)
  end if
  if open == 1
    emit(1003)
    make_expr(depth - 1)
    emit(1004)
  else
    emit(next_random(100))
  end if
end method
method parse_expr() returns int64
  int64 v = parse_term()
  loop tokens[pos] == 1000 or tokens[pos] == 1001
    int32 op = tokens[pos]
    pos += 1
    int64 r = parse_term()
    if op == 1000
      v = (v + r) % 1000003
    else
      v = (v - r + 1000003) % 1000003
    end if
  end loop
  return v
end method
method parse_term() returns int64
  int64 v = parse_factor()
  loop tokens[pos] == 1002
    pos += 1
    v = (v * parse_factor()) % 1000003
  end loop
  return v
end method
method parse_factor() returns int64
  int32 t = tokens[pos]
  pos += 1
  if t == 1003
    int64 v = parse_expr()
    pos += 1
    return v
  end if
  return t
end method
int32 starts[]
int32 exprs = 0
loop int32 e = 0 .. 199
  starts[e] = count
  make_expr(6)
  emit(1005)
  exprs += 1
end loop
int64 total = 0
loop int32 round = 1 .. 400
  loop int32 e = 0 .. exprs - 1
    pos = starts[e]
    total = (total * 31 + parse_expr() + round) % 1000000007
  end loop
end loop
debug("" + count + " " + total)
system.quit()
