local function key_of(prefix, i)
  local k = prefix .. (i % 1000)
  return k
end
local last = ""
local changes = 0
local total = 0
for i = 0, 299999 do
  local k = key_of("id", i // 3)
  if k ~= last then
    changes = changes + 1
    last = k
  end
  total = total + #k
end
print(changes .. " " .. total)
