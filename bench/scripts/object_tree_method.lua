-- A binary tree of tables built to a depth, then summed many times by a
-- function calling itself on the children.
local function total(n)
  if n.leaf ~= 0 then return n.value end
  return n.value + total(n.left) + total(n.right)
end
local function build(depth, v)
  local n = {value = v, leaf = 1}
  if depth > 0 then
    n.leaf = 0
    n.left = build(depth - 1, v * 2)
    n.right = build(depth - 1, v * 2 + 1)
  end
  return n
end
local root = build(12, 1)
local sum = 0
for k = 1, 200 do sum = sum + total(root) end
print(sum)
