-- The idle benchmark's window: 800 x 600, no vsync, no sound.
function love.conf(t)
  t.identity = "tesmor-bench-still"
  t.window.title = "still"
  t.window.width = 800
  t.window.height = 600
  t.window.vsync = 0
  t.modules.audio = false
  t.modules.sound = false
  t.modules.joystick = false
  t.modules.physics = false
  t.modules.video = false
end
