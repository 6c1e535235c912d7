-- A binary search tree of tables built from pseudo-random keys, searched,
-- and dropped from the leaves up by a recursive function, eight times over:
-- each node links to its two subtrees and counts the searches that found it.
local function teardown(n)
  local sum = n.key + n.hits
  if n.left then sum = sum + teardown(n.left) end
  if n.right then sum = sum + teardown(n.right) end
  n.left = nil
  n.right = nil
  return sum
end

local total = 0
local seed = 12345
for round = 1, 8 do
  local root = {key = 50000, hits = 0}
  for i = 1, 3999 do
    seed = (seed * 1103515245 + 12345) & 2147483647
    local k = seed % 100000
    local cur = root
    while true do
      if k < cur.key then
        if cur.left then
          cur = cur.left
        else
          cur.left = {key = k, hits = 0}
          break
        end
      else
        if cur.right then
          cur = cur.right
        else
          cur.right = {key = k, hits = 0}
          break
        end
      end
    end
  end
  for i = 1, 4000 do
    seed = (seed * 1103515245 + 12345) & 2147483647
    local k = seed % 100000
    local cur = root
    while true do
      if cur.key == k then
        cur.hits = cur.hits + 1
        break
      end
      local nxt = cur.right
      if k < cur.key then nxt = cur.left end
      if nxt then cur = nxt else break end
    end
  end
  total = total + teardown(root)
end
print(total)
