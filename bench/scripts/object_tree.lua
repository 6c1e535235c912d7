local total = 0
for round = 1, 20 do
  local root = {children = {}}
  local branches = {}
  local leaves = {}
  for b = 0, 49 do
    local branch = {children = {}, count = 0}
    root.children[b] = branch
    branches[b] = branch
    for l = 0, 39 do
      local f = {weight = b + l + round, parent = branch}
      branch.children[l] = f
      branch.count = branch.count + 1
      leaves[b * 40 + l] = f
    end
  end
  for i = 0, 1999 do
    local k = (i * 37) % 2000
    if k % 3 == 0 then
      local f = leaves[k]
      local br = f.parent
      br.children[k % 40] = nil
      br.count = br.count - 1
      leaves[k] = nil
    end
  end
  for i = 0, 49 do
    local k = (i * 7) % 50
    if k % 5 == 0 then
      branches[k].children = {}
      branches[k].count = 0
      root.children[k] = nil
    end
  end
  for b = 0, 49 do
    if b % 5 ~= 0 then total = total + branches[b].count end
  end
end
print(total)
