// save_string, write_string and load_string on files in this test's
// scratch folder, which it removes again before it ends.
string scratch = "string_files.tmp"
io_dir_make(scratch)
string utf8_file = scratch + "/utf8.txt"
string utf16_file = scratch + "/utf16.txt"
string missing_file = scratch + "/never-written.txt"

// save_string writes UTF-8; load_string reads UTF-8 back. Each case is
// saved over the last one (the file is replaced, never appended to).
string texts[] = {"plain", "héllo ☺", "two\nlines\n", "😀", "longer text first", "short"}
loop int32 i = 0 .. texts.length() - 1
  utf8_file.save_string(texts[i])
  string back = utf8_file.load_string()
  debug("save_string " + i + ": " + io_file_info(utf8_file, 4) + " bytes, read back " + back.length() + " units, same " + (back == texts[i]))
end loop

// An empty text empties the file; loading it gives an empty text, not null.
string empty_text = ""
utf8_file.save_string(empty_text)
string from_empty = utf8_file.load_string()
debug("empty text: " + io_file_info(utf8_file, 4) + " bytes, file exists " + io_file_exists(utf8_file) + ", read back:")
from_empty.debug()

// write_string writes the UTF-16 units as they are, two bytes each.
string units[] = {"AB", "héllo ☺", "😀"}
loop int32 i = 0 .. units.length() - 1
  utf16_file.write_string(units[i])
  debug("write_string " + i + ": " + io_file_info(utf16_file, 4) + " bytes")
end loop
// Read as UTF-8, the bytes 41 00 42 00 are four units.
utf16_file.write_string("AB")
string raw = utf16_file.load_string()
debug("write_string AB read back as UTF-8: " + raw.length() + " units, first " + raw.left(1))

// A missing file or an empty name loads null; a file in a missing folder is
// not written and each attempt logs why; an empty name writes nothing.
string no_name = ""
string from_missing = missing_file.load_string()
string from_no_name = no_name.load_string()
from_missing.debug()
from_no_name.debug()
// is_undef tells a loaded text (even an empty one) from none.
string from_file = utf8_file.load_string()
debug("is_undef: loaded " + from_file.is_undef() + ", empty " + from_empty.is_undef() + ", missing " + from_missing.is_undef() + ", no name " + from_no_name.is_undef())
string nowhere = scratch + "/no-such-folder/file.txt"
nowhere.save_string("lost")
nowhere.write_string("lost")
no_name.save_string("lost")
debug("in a missing folder: exists " + io_file_exists(nowhere))

debug("deleted: " + io_files_delete(utf8_file) + " " + io_files_delete(utf16_file) + " " + io_files_delete(scratch) + ", left behind: " + io_file_exists(scratch))
system.quit()
