-- A binary search tree of tables built from pseudo-random keys, searched,
-- and dropped from the leaves up by a recursive function, eight times over:
-- each node links to its two subtrees and counts the searches that found it.
local seed = 12345
-- The next pseudo-random key.
local function next_key()
  seed = (seed * 1103515245 + 12345) & 2147483647
  return seed % 100000
end

-- The subtree of n where the key k belongs.
local function toward(n, k)
  if k < n.key then return n.left end
  return n.right
end

local function teardown(n)
  local sum = n.key + n.hits
  if n.left then sum = sum + teardown(n.left) end
  if n.right then sum = sum + teardown(n.right) end
  n.left = nil
  n.right = nil
  return sum
end

local total = 0
for round = 1, 8 do
  local root = {key = 50000, hits = 0}
  for i = 1, 3999 do
    local k = next_key()
    local cur = root
    local nxt = toward(cur, k)
    while nxt do
      cur = nxt
      nxt = toward(cur, k)
    end
    local fresh = {key = k, hits = 0}
    if k < cur.key then cur.left = fresh else cur.right = fresh end
  end
  for i = 1, 4000 do
    local k = next_key()
    local cur = root
    local searching = true
    while searching do
      if cur.key == k then
        cur.hits = cur.hits + 1
        searching = false
      else
        local nxt = toward(cur, k)
        if nxt then cur = nxt else searching = false end
      end
    end
  end
  total = total + teardown(root)
end
print(total)
