// Files copied, moved (copy, then delete) and deleted; sizes and times read
// through io_file_info; copying creates missing folders on the way.
string base = "files_copy.tmp"
io_dir_make(base)
save_string(base + "/source.txt", "0123456789")
string big = ""
loop int32 i = 1 .. 500
  big += "0123456789"
end loop
save_string(base + "/big.txt", big)

debug("exists " + io_file_exists(base + "/source.txt") + " " + io_file_exists(base + "/nothing.txt") + " " + io_file_exists(base))
debug("size " + io_file_info(base + "/source.txt", 4) + ", big " + io_file_info(base + "/big.txt", 4))
debug("missing file info " + io_file_info(base + "/nothing.txt", 4) + " " + io_file_info(base + "/nothing.txt", 3))
debug("unknown field " + io_file_info(base + "/source.txt", 9) + " " + io_file_info(base + "/source.txt", 0))
int32 modified = io_file_info(base + "/source.txt", 3)
int32 accessed = io_file_info(base + "/source.txt", 1)
int32 created = io_file_info(base + "/source.txt", 2)
debug("times set " + (modified > 0) + (accessed > 0) + (created > 0) + ", created not after modified " + (created <= modified))

debug("copy " + io_files_copy(base + "/source.txt", base + "/copy.txt") + " -> " + load_string(base + "/copy.txt"))
debug("copy time not before the source " + (io_file_info(base + "/copy.txt", 3) >= modified))
debug("copy of 5000 bytes " + io_files_copy(base + "/big.txt", base + "/big_copy.txt") + " " + io_file_info(base + "/big_copy.txt", 4) + " same " + (load_string(base + "/big_copy.txt") == big))
debug("copy into new folders " + io_files_copy(base + "\\source.txt", base + "\\new\\deeper\\copy.txt") + " " + load_string(base + "/new/deeper/copy.txt"))
debug("copy over a longer file " + io_files_copy(base + "/source.txt", base + "/big_copy.txt") + " " + io_file_info(base + "/big_copy.txt", 4))
debug("copy onto itself " + io_files_copy(base + "/source.txt", base + "/source.txt") + " " + load_string(base + "/source.txt"))
debug("copy of a missing file " + io_files_copy(base + "/nothing.txt", base + "/none.txt") + " " + io_file_exists(base + "/none.txt"))
debug("copy onto a folder " + io_files_copy(base + "/source.txt", base + "/new"))

// A move: copy, then delete the source.
int32 moved = io_files_copy(base + "/copy.txt", base + "/moved/copy.txt") + io_files_delete(base + "/copy.txt")
debug("moved " + moved + ", old " + io_file_exists(base + "/copy.txt") + ", new " + load_string(base + "/moved/copy.txt"))

debug("delete a missing file " + io_files_delete(base + "/nothing.txt"))
debug("delete a folder that holds files " + io_files_delete(base + "/new/deeper") + " " + io_file_exists(base + "/new/deeper/copy.txt"))
debug("io_dir_copy does nothing " + io_dir_copy(base, base + "/dup", "", "") + " " + io_file_exists(base + "/dup"))

string gone[]
gone = {"source.txt", "big.txt", "big_copy.txt", "new/deeper/copy.txt", "new/deeper", "new", "moved/copy.txt", "moved"}
int32 failed = 0
loop int32 k = 0 .. gone.length() - 1
  failed += io_files_delete(base + "/" + gone[k])
end loop
failed += io_files_delete(base)
debug("removed, failures " + failed + ", left " + io_file_exists(base))
system.quit()
