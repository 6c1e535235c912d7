local slots = {}
local total = 0
for pass = 1, 200 do
  for i = 0, 499 do
    local j = {id = i + pass, title = "job" .. (i % 7), steps = {}}
    j.steps[0] = i % 5
    j.steps[1] = pass % 3
    slots[i] = j
  end
  for i = 0, 499 do
    local k = (i * 7919) % 500
    local j = slots[k]
    total = total + j.id + j.steps[0] + j.steps[1]
    if j.title == "job3" then total = total + 2 end
    slots[k] = nil
  end
end
print(total)
