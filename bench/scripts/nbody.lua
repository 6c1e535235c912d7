local px, py, vx, vy, mass = {}, {}, {}, {}, {}
local n = 6
for i = 0, n - 1 do
  px[i] = i * 1.5; py[i] = (i % 3) * 2.0 - 1.0; vx[i] = 0.0; vy[i] = 0.1 * i; mass[i] = 1.0 + i * 0.25
end
local dt = 0.001
local sqrt = math.sqrt
for step = 1, 40000 do
  for i = 0, n - 1 do
    local ax, ay = 0.0, 0.0
    for j = 0, n - 1 do
      if j ~= i then
        local dx = px[j] - px[i]
        local dy = py[j] - py[i]
        local d2 = dx * dx + dy * dy + 0.01
        local inv = mass[j] / (d2 * sqrt(d2))
        ax = ax + dx * inv
        ay = ay + dy * inv
      end
    end
    vx[i] = vx[i] + ax * dt
    vy[i] = vy[i] + ay * dt
  end
  for i = 0, n - 1 do
    px[i] = px[i] + vx[i] * dt
    py[i] = py[i] + vy[i] * dt
  end
end
local e = 0.0
for i = 0, n - 1 do e = e + mass[i] * (vx[i] * vx[i] + vy[i] * vy[i]) end
print(string.format("%.6f", e))
