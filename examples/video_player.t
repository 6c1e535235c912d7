// Video player: plays an Ogg Theora clip in the middle of the window. A
// click anywhere pauses it; the next click plays on from the same place.
// The line below the picture tells the state and the time.
//
//   scripts/run examples/video_player.t [CLIP]
//
// Without CLIP it plays clip.ogg beside this file (a relative CLIP is taken
// from this folder too). Make a clip of five seconds with
//   ffmpeg -f lavfi -i testsrc=duration=5:size=320x240:rate=25 -c:v libtheora -q:v 7 examples/clip.ogg

system.window_title = "Video player"
system.window_width = 640
system.window_height = 480
system.window_color = 0x202020FF

string clip = "clip.ogg"
if program.args.length() > 2
  clip = program.args[2]
end if

instance style caption
  .family = "DejaVu Sans"
  .fontsize = 18
  .fontcolor = 0xE0E0E0FF
  .align = style.align_centre
end instance

instance style title
  .family = "DejaVu Sans"
  .fontsize = 22
  .bold = 700
  .fontcolor = 0xFFFFFFFF
  .align = style.align_centre
end instance

instance text heading
  .style = title
  .x = 20
  .y = 16
  .width = 600
  .height = 40
  .text = "Video player"
end instance

instance text status
  .style = caption
  .x = 20
  .y = 420
  .width = 600
  .height = 40
end instance

instance video movie
  .looping = 1
end instance

bool ready = 0
real32 total = 0

// Seconds with one decimal, for the status line.
method seconds(real32 ms) returns string
  int32 tenths = ms / 100
  return "" + (tenths / 10) + "." + (tenths % 10)
end method

method show_state()
  if !ready
    return
  end if
  string what = "Playing - click to pause"
  if movie.state == 0
    what = "Paused - click to play"
  end if
  status.text = what + "   " + seconds(movie.tell()) + " / " + seconds(total) + " s"
end method

if io_file_exists(clip)
  movie.filename = clip
  total = movie.length()
end if
if total > 0
  ready = 1
  // The movie's own size; centred in the space between the two lines.
  movie.x = (640 - movie.width) / 2
  movie.y = 60 + (350 - movie.height) / 2
  movie.play()
  debug("video player: playing " + clip + ", click to pause")
  show_state()
else
  debug("video player: no clip " + clip + " (make one with ffmpeg, see the README)")
  status.style = title
  status.y = 200
  status.height = 120
  status.text = "No clip \"" + clip + "\"\n\nMake one with ffmpeg (see the README)\nor name one after the script"
end if

method on_mouse_down(int32 x, int32 y, int32 buttons)
  if !ready
    return
  end if
  if movie.state == 1
    movie.stop()
    debug("video player: paused at " + seconds(movie.tell()) + " s")
  else
    movie.play()
    debug("video player: playing")
  end if
  show_state()
end method

method on_tick()
  show_state()
end method
