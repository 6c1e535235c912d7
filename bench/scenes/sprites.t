// Drawing benchmark: COUNT images sharing one picture (sprite.tga beside
// this script) bounce inside an 800 x 600 window, each moved every tick,
// for SECONDS seconds; the statistics line reports the frames per second.
//   tesmor sprites.t [COUNT [SECONDS]]    10000 and 6 by default
system.window_width = 800
system.window_height = 600
system.show_frames_per_second = 1

// The arguments after the script's own name.
int32 count = 10000
int32 seconds = 6
int32 first = 0
loop int32 a = 0 .. program.args.length() - 1
  if first == 0 and program.args[a].right(2) == ".t"
    first = a + 1
  end if
end loop
if first > 0 and first < program.args.length()
  count = program.args[first]
end if
if first > 0 and first + 1 < program.args.length()
  seconds = program.args[first + 1]
end if

int32 size = 32
int32 right = system.window_width - size
int32 bottom = system.window_height - size
instance group field
end instance
image sprites[]
real32 vx[]
real32 vy[]
srand(1)
loop int32 i = 0 .. count - 1
  sprites[i].filename = "sprite.tga"
  sprites[i].x = rand(right)
  sprites[i].y = rand(bottom)
  vx[i] = rand(4) - 2
  vy[i] = rand(4) - 2
  field.add(sprites[i])
end loop
debug("sprites " + field.children_count())

uint32 start = system.time()
method on_tick()
  loop int32 i = 0 .. count - 1
    image s = sprites[i]
    real32 x = s.x + vx[i]
    real32 y = s.y + vy[i]
    if x < 0 or x > right
      vx[i] = -vx[i]
    end if
    if y < 0 or y > bottom
      vy[i] = -vy[i]
    end if
    s.x = x
    s.y = y
  end loop
  if system.time() - start >= seconds * 1000
    system.quit()
  end if
end method
