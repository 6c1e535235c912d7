// Data notes: short notes kept in an SQLite file. Typing filters the list as
// you type; Enter adds the typed text as a note; a click on a note deletes
// it; Ctrl+Z undoes and Ctrl+Y redoes the last additions and deletions.
//
//   scripts/run examples/data_notes.t [DATABASE]
//
// Without DATABASE the notes live in data_notes.db in the documents folder
// (system.path_personal), or beside this file when there is none; a new
// file starts with a few notes.

system.window_title = "Data notes"
system.window_width = 640
system.window_height = 480
system.window_color = 0xF4F0E6FF

string store = "data_notes.db"
if system.path_personal.length() > 0
  store = system.path_personal + "/data_notes.db"
end if
if program.args.length() > 2
  store = program.args[2]
end if

database db
db.filename = store
db.exec("CREATE TABLE IF NOT EXISTS notes(place INTEGER, body TEXT)")
variant counted[][] = db.select("SELECT count(*) AS n FROM notes")
if counted.is_undef() == 0
  debug("data notes: cannot read " + store)
elseif counted[0]["n"] == 0
  db.exec("INSERT INTO notes VALUES(1, 'Water the garden'); INSERT INTO notes VALUES(2, 'Buy apples and pears'); INSERT INTO notes VALUES(3, 'Call the plumber'); INSERT INTO notes VALUES(4, 'Read the garden book')")
end if

// A quoted SQL text literal: single quotes doubled.
method quoted(string s) returns string
  return "'" + s.replace("'", "''", 0, 0) + "'"
end method

// The notes as objects under one parent, so that the undo_redo object beside
// them sees every addition and deletion. The file follows each change.
define object note
  property string body = ""
end define
object book
undo_redo history
book.add(history)
variant rows[][] = db.select("SELECT body FROM notes ORDER BY place")
loop int32 i = 0 .. rows.length() - 1
  note n
  n.body = rows[i]["body"]
  book.add(n)
end loop
history.snapshot("loaded")

method save()
  string sql = "BEGIN; DELETE FROM notes;"
  object all[] = book.children()
  int32 place = 0
  loop int32 i = 0 .. all.length() - 1
    if all[i] != history
      note n = all[i]
      place += 1
      sql = sql + " INSERT INTO notes VALUES(" + place + ", " + quoted(n.body) + ");"
    end if
  end loop
  db.exec(sql + " COMMIT")
end method

instance style plain
  .family = "DejaVu Sans"
  .fontsize = 18
  .fontcolor = 0x303030FF
end instance
instance style heading
  .family = "DejaVu Sans"
  .fontsize = 14
  .fontcolor = 0x807060FF
end instance

instance text title
  .style = heading
  .x = 20
  .y = 12
  .width = 600
  .height = 24
  .text = "Search or add (Enter). Click a note to delete it. Ctrl+Z undo, Ctrl+Y redo."
end instance
instance text prompt
  .style = heading
  .x = 20
  .y = 48
  .width = 70
  .height = 24
  .text = "Search:"
end instance
instance text field
  .style = plain
  .multiline = 0
  .x = 84
  .y = 44
  .width = 536
  .height = 30
end instance

// Eleven rows of the list; a row remembers the place of the note it shows
// (the history object is the book's first child, so place 1 is the first
// note).
object trash
define text row
  property int32 place = 0
  method on_mouse_down(int32 x, int32 y, int32 buttons)
    if !.visible
      return
    end if
    object all[] = book.children()
    note shown = all[.place]
    debug("data notes: deleted \"" + shown.body + "\"")
    shown.set_parent(trash)
    changed("delete")
  end method
end define
row rows_shown[]
loop int32 i = 0 .. 10
  rows_shown[i].style = plain
  rows_shown[i].x = 30
  rows_shown[i].y = 96 + i * 32
  rows_shown[i].width = 580
  rows_shown[i].height = 30
end loop

instance text counter
  .style = heading
  .x = 20
  .y = 450
  .width = 600
  .height = 24
end instance

// The list: the file's notes that hold the search text, in their order.
method show()
  string search = field.text
  string like = search.replace("\\", "\\\\", 0, 0).replace("%", "\\%", 0, 0).replace("_", "\\_", 0, 0)
  variant found[][] = db.select("SELECT place, body FROM notes WHERE body LIKE " + quoted("%" + like + "%") + " ESCAPE '\\' ORDER BY place")
  object all[] = book.children()
  loop int32 i = 0 .. 10
    rows_shown[i].visible = 0
    if i < found.length()
      rows_shown[i].place = found[i]["place"]
      rows_shown[i].text = "- " + found[i]["body"]
      rows_shown[i].visible = 1
    end if
  end loop
  counter.text = found.length() + " of " + (all.length() - 1) + " notes, undo " + history.undo_count + ", redo " + history.redo_count
  debug("data notes: search \"" + search + "\" shows " + found.length() + " of " + (all.length() - 1))
end method

method changed(string what)
  history.snapshot(what)
  save()
  show()
end method

method on_key_down(int32 k, int32 mod)
  bool ctrl = (mod & 0x60) != 0
  if ctrl and k == 122
    history.undo()
    save()
    show()
  elseif ctrl and k == 121
    history.redo()
    save()
    show()
  elseif k == 13
    string typed = field.text.trim()
    if typed.length() > 0
      note n
      n.body = typed
      book.add(n)
      field.text = ""
      changed("add")
    end if
  else
    // Backspace and delete change the search; arrows only move the cursor.
    string before = field.text
    field.send_keydown(k)
    if field.text != before
      show()
    end if
  end if
end method

method on_key_press(int32 k, int32 mod)
  if (mod & 0x60) == 0
    string before = field.text
    field.send_keypress(k)
    if field.text != before
      show()
    end if
  end if
end method

field.grab_focus()
debug("data notes: " + (book.children().length() - 1) + " notes in " + store)
show()
