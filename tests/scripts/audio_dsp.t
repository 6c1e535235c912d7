// Audio graph objects: effect and oscillator properties read back clamped,
// chains are wired by audio_in, and the audio writer's methods report
// themselves and write nothing without a usable file name (a refused
// extension still ends the recording with "done").
dsp_lowpass low
low.cutoff = 30000
low.resonance = 0
debug("lowpass cutoff " + low.cutoff + " resonance " + low.resonance)
dsp_highpass high
high.cutoff = 0
debug("highpass cutoff " + high.cutoff + " bypass " + high.bypass)
dsp_echo echo
echo.delay = 6000
echo.decay_ratio = -1
debug("echo delay " + echo.delay + " decay " + echo.decay_ratio)
dsp_chorus chorus
chorus.delay = 50
chorus.depth = 2
debug("chorus delay " + chorus.delay + " depth " + chorus.depth + " feedback " + chorus.feedback)
dsp_eq eq
eq.gain5 = 0
eq.gain19 = 3
debug("eq gain5 " + eq.gain5 + " gain19 " + eq.gain19 + " gain0 " + eq.gain0)
dsp_oscillator osc
debug("oscillator defaults: type " + osc.type + " rate " + osc.rate)
osc.type = 9
osc.rate = 0
debug("oscillator type " + osc.type + " rate " + osc.rate)
osc.type = dsp_oscillator.triangle
osc.rate = 30000
debug("oscillator type " + osc.type + " rate " + osc.rate)
low.audio_in = osc.audio_out
high.audio_in = low.audio_out
high.bypass = 1
eq.audio_in = high.audio_out
audio_writer w
debug("writer quality " + w.quality + " filename " + w.filename + "|")
w.write()
w.audio_in = eq.audio_out
w.write()
w.empty()
w.filename = "audio_dsp_take.mp3"
w.write()
osc.start()
osc.stop()
dsp_microphone mic
mic.stop()
system.quit()
