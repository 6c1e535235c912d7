// Sound tone: an oscillator played through a low-pass filter and an echo,
// with an oscilloscope and a spectrum of what comes out. Move the mouse
// left and right to change the pitch, up and down to open and close the
// filter; the keys 1 to 5 choose the waveform, space stops and starts it.
//
//   scripts/run examples/sound_tone.t

system.window_title = "Sound tone"
system.window_width = 640
system.window_height = 480
system.window_color = 0x101820FF

// The audio graph: each object's audio_in takes the audio_out of the one
// before it; the audio_2d at the end joins the chain to the speakers.
dsp_oscillator tone
tone.type = dsp_oscillator.saw_up
tone.rate = 220

dsp_lowpass filter
filter.cutoff = 1500
filter.resonance = 2
filter.audio_in = tone.audio_out

dsp_echo echo
echo.delay = 300
echo.decay_ratio = 0.35
echo.audio_in = filter.audio_out

audio_2d speakers
speakers.volume = 0.4
speakers.audio_in = echo.audio_out

// The visualisations draw what passes the end of the chain into images,
// which display_2d objects show; a tint colours the white drawing.
dsp_oscilliscope scope
scope.width = 512
scope.height = 160
scope.audio_in = echo.audio_out

dsp_spectrum spectrum
spectrum.width = 512
spectrum.height = 120
spectrum.audio_in = echo.audio_out

instance display_2d scope_view
  .x = 64
  .y = 70
  .tint = 0x60FF90FF
end
scope_view.image_in = scope.image_out

instance display_2d spectrum_view
  .x = 64
  .y = 300
  .tint = 0xFFB040FF
end
spectrum_view.image_in = spectrum.image_out

instance style label_style
  .family = "DejaVu Sans"
  .fontsize = 16
  .fontcolor = 0xE0E8F0FF
end
instance text heading
  .style = label_style
  .x = 64
  .y = 20
  .width = 512
  .height = 40
end
instance text scope_label
  .style = label_style
  .x = 64
  .y = 242
  .width = 512
  .height = 30
  .text = "wave (oscilloscope)"
end
instance text spectrum_label
  .style = label_style
  .x = 64
  .y = 430
  .width = 512
  .height = 30
  .text = "spectrum"
end

string wave_names[] = {"sine", "square", "saw up", "saw down", "triangle"}
bool playing = 1

method show_settings()
  string state = "playing"
  if not playing
    state = "stopped"
  end if
  heading.text = wave_names[tone.type] + " at " + math_round(tone.rate) + " Hz, filter at " + math_round(filter.cutoff) + " Hz (" + state + ")"
end method

// Left to right spans three octaves from 110 Hz; top to bottom closes the
// filter from 8000 Hz down to 200 Hz.
method on_mouse_move(int32 x, int32 y, int32 buttons)
  tone.rate = 110 * pow(2, 3.0 * x / system.window_width)
  filter.cutoff = 8000 * pow(0.025, 1.0 * y / system.window_height)
  show_settings()
end method

method on_key_press(int32 character, int32 modifiers)
  if character >= 49 and character <= 53
    tone.type = character - 49
  elseif character == 32
    playing = not playing
    if playing
      tone.start()
    else
      tone.stop()
    end if
  end if
  show_settings()
end method

tone.start()
show_settings()
debug("sound tone: move the mouse to change the sound")
