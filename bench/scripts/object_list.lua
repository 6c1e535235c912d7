local total = 0
for round = 1, 10 do
  local head = {value = round, tag = "", next = nil, marks = {}}
  local tail = head
  for i = 1, 2999 do
    local n = {value = i + round, tag = "n" .. (i % 10), next = nil, marks = {}}
    n.marks[0] = i & 7
    tail.next = n
    tail = n
  end
  local w = head
  while w do
    total = total + w.value + (w.marks[0] or 0)
    if w.tag == "n3" then total = total + 1 end
    w = w.next
  end
  local d = head
  while d do
    local after = d.next
    d.next = nil
    d = after
  end
end
print(total)
