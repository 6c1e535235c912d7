// A publication archive written by a script, opened again, listed, edited
// and written anew; an empty file name drops unwritten changes.
string base = "tsmfile_archive.tmp"
io_dir_make(base)
save_string(base + "/local.txt", "from a local file")

method show(string what, tsmfile t)
  string names[] = t.manifest()
  debug(what + ": " + names.length() + " [" + join(names, " ") + "]")
end method

tsmfile pub
pub.filename = base + "\\pub.tsm"
show("new", pub)
pub.add_file_source("http://example.invalid/pub/")
pub.add_resource_string(tsmfile.load_now, "Scripts\\Start.T", "debug(\"hello\")")
pub.do_keyword("start")
pub.do_keywords("one", "", "two")
pub.add_resource_string(tsmfile.compressed, "big.txt", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")
pub.add_resource_file(tsmfile.load_now, "docs/local.txt", base + "/local.txt")
pub.add_resource_file(tsmfile.load_now, "docs/missing.txt", base + "/missing.txt")
pub.add_resource_string(tsmfile.load_on_demand, "later.txt", "")
show("filled", pub)
pub.write()
debug("written " + io_file_exists(base + "/pub.tsm") + ", backup left " + io_file_exists(base + "/pub.tsm.bak"))
pub.close()
show("closed", pub)

tsmfile again
again.filename = base + "/pub.tsm"
show("reopened", again)
again.remove_resource("BIG.TXT")
again.write()
again.filename = ""
show("without a file name", again)
again.filename = base + "/pub.tsm"
show("after the removal", again)
again.add_resource_string(tsmfile.load_now, "dropped.txt", "never written")
again.filename = ""
again.filename = base + "/pub.tsm"
show("changes dropped", again)
again.close()

int32 failed = io_files_delete(base + "/pub.tsm") + io_files_delete(base + "/local.txt") + io_files_delete(base)
debug("removed, failures " + failed + ", left " + io_file_exists(base))
system.quit()
