local n = 20000
local seen = {}
local function visit(node, depth)
  if node < 0 or node >= n or depth > 60 then return 0 end
  if seen[node] ~= 0 then return 0 end
  seen[node] = depth + 1
  return 1 + visit((node * 7 + 3) % n, depth + 1) + visit((node * 13 + 1) % n, depth + 1)
end
local total, marks = 0, 0
for k = 0, 29 do
  for i = 0, n - 1 do seen[i] = 0 end
  total = total + visit(k * 11, 0)
  for i = 0, n - 1 do marks = marks + seen[i] end
end
print(total .. " " .. marks)
