-- A recursive descent evaluator over an array of tokens (see expr_descent.t).
local tokens = {}
local count = 0
local pos = 0
local seed = 12345
local function next_random(n)
  seed = (seed * 1103 + 12345) % 65536
  return seed % n
end
local function emit(t)
  tokens[count] = t
  count = count + 1
end
local make_expr, make_term, make_factor
function make_expr(depth)
  make_term(depth)
  while next_random(3) == 0 do
    emit(1000 + next_random(2))
    make_term(depth)
  end
end
function make_term(depth)
  make_factor(depth)
  while next_random(3) == 0 do
    emit(1002)
    make_factor(depth)
  end
end
function make_factor(depth)
  local open = 0
  if depth > 0 then
    open = next_random(2)
  end
  if open == 1 then
    emit(1003)
    make_expr(depth - 1)
    emit(1004)
  else
    emit(next_random(100))
  end
end
local parse_expr, parse_term, parse_factor
function parse_expr()
  local v = parse_term()
  while tokens[pos] == 1000 or tokens[pos] == 1001 do
    local op = tokens[pos]
    pos = pos + 1
    local r = parse_term()
    if op == 1000 then
      v = (v + r) % 1000003
    else
      v = (v - r + 1000003) % 1000003
    end
  end
  return v
end
function parse_term()
  local v = parse_factor()
  while tokens[pos] == 1002 do
    pos = pos + 1
    v = (v * parse_factor()) % 1000003
  end
  return v
end
function parse_factor()
  local t = tokens[pos]
  pos = pos + 1
  if t == 1003 then
    local v = parse_expr()
    pos = pos + 1
    return v
  end
  return t
end
local starts = {}
local exprs = 0
for e = 0, 199 do
  starts[e] = count
  make_expr(6)
  emit(1005)
  exprs = exprs + 1
end
local total = 0
for round = 1, 400 do
  for e = 0, exprs - 1 do
    pos = starts[e]
    total = (total * 31 + parse_expr() + round) % 1000000007
  end
end
print(count .. " " .. total)
