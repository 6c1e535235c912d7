// Folders listed by name patterns: made with their parents, files and
// sub-folders told apart, names matched up to their end and ignoring case,
// hidden names left out, a pattern without a folder taken in the working folder.
string base = "files_listing.tmp"

// The names in `names`, sorted, with their count.
string names[]
method sorted() returns string
  int32 n = names.length()
  loop int32 i = 0 .. n - 2
    loop int32 j = 0 .. n - 2 - i
      if names[j + 1] < names[j]
        string t = names[j]
        names[j] = names[j + 1]
        names[j + 1] = t
      end if
    end loop
  end loop
  return n + ": " + join(names, " ")
end method

method list(string pattern)
  directory d
  d.path = pattern
  names = d.get_files()
  string files = sorted()
  names = d.get_directories()
  debug(pattern.mid(base.length(), 100) + " files " + files + ", folders " + sorted())
end method

debug("make nested " + io_dir_make(base + "/sub/deeper/deepest") + " " + io_file_exists(base + "/sub/deeper/deepest"))
debug("make again " + io_dir_make(base + "\\sub\\deeper") + " " + io_file_exists(base + "/sub/deeper"))
io_dir_make(base + "/Other.TXT")
io_dir_make(base + "/.hidden_dir")
save_string(base + "/a.txt", "alpha")
save_string(base + "/B.TXT", "bravo")
save_string(base + "/c.txt.bak", "charlie")
save_string(base + "/notes.text", "delta")
save_string(base + "/.hidden.txt", "echo")
save_string(base + "/sub/d.txt", "foxtrot")

list(base + "/.*\\.txt")
list(base + "/.*")
list(base + "/[ab].*")
list(base + "/^[ab].*")
list(base + "/sub")
list(base + "/sub/.*")
list(base + "/missing/.*")
list(base + "/(unclosed")
list(base + "/")

directory here
here.path = "files_listing[.]tmp"
names = here.get_directories()
debug("working folder: folders " + sorted() + ", files " + here.get_files().length())
directory blank
debug("empty path " + blank.get_files().length() + " " + blank.get_directories().length())

// Clean up: files first, then the folders from the deepest up.
string gone[]
gone = {"a.txt", "B.TXT", "c.txt.bak", "notes.text", ".hidden.txt", "sub/d.txt", "sub/deeper/deepest", "sub/deeper", "sub", "Other.TXT", ".hidden_dir"}
int32 failed = 0
loop int32 k = 0 .. gone.length() - 1
  failed += io_files_delete(base + "/" + gone[k])
end loop
failed += io_files_delete(base)
debug("removed, failures " + failed + ", left " + io_file_exists(base))
system.quit()
