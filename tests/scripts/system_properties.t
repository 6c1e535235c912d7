// Every property, method and global function of the system class, written
// and read back from a script; machine facts are checked for their shape.
debug("version " + system.version)
system.window_x = 12
system.window_y = 34
debug("window_x, window_y " + system.window_x + ", " + system.window_y)
system.window_width = 320
system.window_height = 240
debug("window_width, window_height " + system.window_width + ", " + system.window_height)
system.window_title = "table"
debug("window_title " + system.window_title)
system.window_colour = 0x11223344
debug("window_color " + system.window_color)
system.window_color = 0xFFFFFFFF
debug("window_colour " + system.window_colour)
debug("show_frames_per_second " + system.show_frames_per_second)
system.show_frames_per_second = 1
debug("show_frames_per_second " + system.show_frames_per_second)
system.show_bounding_rectangle = 1
system.show_wireframe = 1
system.show_normals = 1
system.show_skeleton = 1
system.show_lights = 1
debug("show_bounding_rectangle, show_wireframe, show_normals, show_skeleton, show_lights " + system.show_bounding_rectangle + system.show_wireframe + system.show_normals + system.show_skeleton + system.show_lights)
debug("show_splash, show_progress_bar " + system.show_splash + system.show_progress_bar)
system.show_splash = 0
system.show_progress_bar = 0
debug("show_splash, show_progress_bar " + system.show_splash + system.show_progress_bar)
debug("progress_bar_x, progress_bar_y " + system.progress_bar_x + ", " + system.progress_bar_y)
system.progress_bar_x = 7
system.progress_bar_y = 8
debug("progress_bar_x, progress_bar_y " + system.progress_bar_x + ", " + system.progress_bar_y)
debug("debug_color " + system.debug_color)
system.debug_colour = 0x01020304
debug("debug_color " + system.debug_color)
debug("is_tablet, ink_support " + system.is_tablet + system.ink_support)
system.ink_support = 1
debug("ink_support " + system.ink_support)
debug("cursor, cursor_visible " + system.cursor + system.cursor_visible)
system.cursor = 2
system.cursor_visible = 0
debug("cursor, cursor_visible " + system.cursor + system.cursor_visible)
system.cursor = 1
system.cursor_visible = 1
debug("cursor_x, cursor_y, syscursor_x, syscursor_y " + system.cursor_x + system.cursor_y + system.syscursor_x + system.syscursor_y)
system.locale = "C"
debug("locale " + system.locale)
debug("fullscreen " + system.fullscreen)
system.window_state = 0
system.window_mode = 0
debug("window_state, window_mode " + system.window_state + system.window_mode)
system.path = "/apps/here"
debug("path " + system.path)
system.path_personal = "/home/someone/Documents"
debug("path_personal " + system.path_personal)
system.path_doc = "/docs"
debug("path_doc " + system.path_doc)
system.name = "machine"
debug("name " + system.name)
if system.desktop_width >= 0 && system.desktop_height >= 0
  debug("desktop_width, desktop_height not negative")
end if
if system.unique_id < 9223372036854775808
  debug("unique_id top bit clear")
end if
system.default_font = "Sans"
debug("default_font " + system.default_font)
debug("os " + system.os.left(7))
debug("has_quicktime " + system.has_quicktime)

if system.time() < 100000
  debug("time ok")
end if
string devices[] = system.devices()
debug("devices " + devices.length())
system.window_xy(5, 6)
debug("window_xy " + system.window_x + ", " + system.window_y)
system.cursor_clip(0, 0, 10, 10)
system.cursor_clip_restore()
debug("font_families listed " + (system.font_families().length() > 0))
system.empty_caches()
string first[] = system.mac_addresses()
string second[] = system.mac_addresses()
if first.length() == second.length()
  debug("mac_addresses kept")
end if
reset_scheduler()
if is_online() <= 1 && is_another_tesmor() <= 1
  debug("is_online, is_another_tesmor answer 0 or 1")
end if
system.quit()
