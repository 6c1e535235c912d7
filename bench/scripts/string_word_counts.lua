local syllables = {"ka", "lo", "mi", "ner", "sto", "vu", "ra", "tel", "qui", "ban"}
local seed = 12345
local distinct = 0
local counts = {}
local words = 0
for line = 1, 20000 do
  local sentence = ""
  for w = 1, 12 do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local r = seed // 65536
    local word = syllables[r % 10 + 1] .. syllables[(r // 10) % 10 + 1]
    if r % 3 == 0 then
      word = word .. syllables[(r // 100) % 10 + 1]
    end
    if w > 1 then
      sentence = sentence .. " "
    end
    sentence = sentence .. word
  end
  for p in string.gmatch(sentence, "[^ ]+") do
    if counts[p] == nil then
      distinct = distinct + 1
      counts[p] = 0
    end
    counts[p] = counts[p] + 1
    words = words + 1
  end
end
local best = ""
local most = 0
for a = 1, 10 do
  for b = 1, 10 do
    for c = 0, 10 do
      local word = syllables[a] .. syllables[b]
      if c >= 1 then
        word = word .. syllables[c]
      end
      local n = counts[word] or 0
      if n > most then
        most = n
        best = word
      end
    end
  end
end
print(words .. " " .. distinct .. " " .. best .. " " .. most)
