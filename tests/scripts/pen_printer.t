// The pen gestures' constants, the tablet flag, and a printer that no
// dialog has given a job: its steps do nothing and say so.
debug("gestures " + pen_gesture.scratch_out + " " + pen_gesture.semi_circle_right + " " + pen_gesture.up_left_long + " " + pen_gesture.exclamation)
debug("tablet " + system.is_tablet)
printer p
debug("defaults " + p.window_width + "x" + p.window_height + " copies " + p.copies + " dpi " + p.horizontal_dpi + "/" + p.vertical_dpi + " pages " + p.pages + " page " + p.page_width + "x" + p.page_height)
debug("without a job: " + p.start_doc() + " " + p.new_page() + " " + p.end_doc())
p.kill_doc()
object tree
p.render(tree, 0, 0, 100, 100, 1001, 50)
p.doc_name = "report"
p.orientation = 1
debug("stored " + p.doc_name + " " + p.orientation)
system.quit()
