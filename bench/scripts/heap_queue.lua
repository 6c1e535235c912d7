local heap = {}
local size = 0
local s = 777
local check = 0
for round = 1, 80 do
  for n = 1, 4000 do
    s = (s * 1103515245 + 12345) % 2147483648
    local v = (s // 256) % 1000000
    local i = size
    size = size + 1
    while i > 0 and heap[(i - 1) // 2] > v do
      heap[i] = heap[(i - 1) // 2]
      i = (i - 1) // 2
    end
    heap[i] = v
  end
  for n = 1, 3000 do
    local top = heap[0]
    size = size - 1
    local last = heap[size]
    local i = 0
    local going = 1
    while going == 1 do
      local c = 2 * i + 1
      if c >= size then
        going = 0
      else
        if c + 1 < size and heap[c + 1] < heap[c] then
          c = c + 1
        end
        if heap[c] < last then
          heap[i] = heap[c]
          i = c
        else
          going = 0
        end
      end
    end
    heap[i] = last
    check = (check * 31 + top) % 1000000007
  end
end
print(size .. " " .. heap[0] .. " " .. check)
