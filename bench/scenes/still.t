// Idle benchmark: one picture (still.tga beside this script) in an 800 x 600
// window that nothing changes, for SECONDS seconds.
//   tesmor still.t [SECONDS]    10 by default
system.window_width = 800
system.window_height = 600

int32 seconds = 10
int32 first = 0
loop int32 a = 0 .. program.args.length() - 1
  if first == 0 and program.args[a].right(2) == ".t"
    first = a + 1
  end if
end loop
if first > 0 and first < program.args.length()
  seconds = program.args[first]
end if

instance image picture
end instance
picture.filename = "still.tga"
picture.x = 272
picture.y = 172
debug("still picture")

uint32 start = system.time()
method on_tick()
  if system.time() - start >= seconds * 1000
    system.quit()
  end if
end method
