-- Drawing benchmark, the twin of sprites.t: COUNT draws of one picture
-- (sprite.tga beside this file) bounce inside the window, each moved every
-- 20 ms tick, for SECONDS seconds; about once a second it prints the frames
-- drawn per second since the last line as "Frames/sec: N".
--   love DIR [COUNT [SECONDS]]    10000 and 6 by default
local count, seconds = 10000, 6
local size = 32
local picture
local xs, ys, vxs, vys = {}, {}, {}, {}
local right, bottom
local start, last_tick, second_start, frames

function love.load(args)
  io.stdout:setvbuf("no")
  count = tonumber(args[1]) or count
  seconds = tonumber(args[2]) or seconds
  picture = love.graphics.newImage("sprite.tga")
  love.graphics.setBackgroundColor(1, 1, 1)
  right = love.graphics.getWidth() - size
  bottom = love.graphics.getHeight() - size
  love.math.setRandomSeed(1)
  for i = 1, count do
    xs[i] = love.math.random() * right
    ys[i] = love.math.random() * bottom
    vxs[i] = love.math.random() * 4 - 2
    vys[i] = love.math.random() * 4 - 2
  end
  local name, version, _, device = love.graphics.getRendererInfo()
  print("renderer: " .. name .. " " .. version .. " " .. device)
  print("sprites " .. count)
  start = love.timer.getTime()
  last_tick, second_start, frames = start, start, 0
end

-- One step of every sprite, at most every 20 ms like the runtime's tick.
local function step()
  for i = 1, count do
    local x, y = xs[i] + vxs[i], ys[i] + vys[i]
    if x < 0 or x > right then vxs[i] = -vxs[i] end
    if y < 0 or y > bottom then vys[i] = -vys[i] end
    xs[i], ys[i] = x, y
  end
end

function love.update()
  local now = love.timer.getTime()
  if now - last_tick >= 0.02 then
    last_tick = now
    step()
  end
  if now - second_start >= 1 then
    print(string.format("Frames/sec: %d", math.floor(frames / (now - second_start) + 0.5)))
    frames = 0
    second_start = now
  end
  if now - start >= seconds then love.event.quit() end
end

function love.draw()
  love.graphics.setColor(1, 1, 1, 1)
  for i = 1, count do
    love.graphics.draw(picture, xs[i], ys[i])
  end
  frames = frames + 1
end
