// Without a print system the dialog prints into a PDF file in the documents
// folder (the folder the test names): the script reads the file's name, the
// steps write it, and a name the script gives is used instead.
string base = "printer_file.tmp"
io_dir_make(base)
printer p
p.pages = 2
debug("dialog " + p.dialog() + " copies " + p.copies + " pages " + p.from_page + " to " + p.to_page + " name '" + p.name + "'")
debug("file " + p.device.right(18) + " " + p.device.right(18) + " sheet " + p.page_width + "x" + p.page_height + " at " + p.horizontal_dpi)
string first = p.device
debug("steps " + p.start_doc() + " " + p.new_page() + " " + p.end_doc() + " written " + io_file_exists(first) + " size " + (io_file_info(first, 4) > 500))
p.dialog()
debug("next " + p.device.right(22))
p.device = base + "/mine.pdf"
debug("mine " + p.start_doc() + " " + p.end_doc() + " " + io_file_exists(base + "/mine.pdf") + " " + io_file_exists(p.device))
p.dialog()
p.kill_doc()
debug("killed " + io_file_exists(p.device))
debug("cleaned " + (io_files_delete(first) + io_files_delete(base + "/mine.pdf") + io_files_delete(base)))
system.quit()
