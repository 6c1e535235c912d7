-- Idle benchmark, the twin of still.t: one picture (still.tga beside this
-- file) that nothing changes, for SECONDS seconds.
--   love DIR [SECONDS]    10 by default
local seconds = 10
local picture
local start

function love.load(args)
  io.stdout:setvbuf("no")
  seconds = tonumber(args[1]) or seconds
  picture = love.graphics.newImage("still.tga")
  print("still picture")
  start = love.timer.getTime()
end

function love.update()
  if love.timer.getTime() - start >= seconds then love.event.quit() end
end

function love.draw()
  love.graphics.draw(picture, 272, 172)
end
