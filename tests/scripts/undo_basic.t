// Undo and redo over the objects beside an undo_redo object.
define object note
  property int32 size = 1
  property string caption = "one"
end define
object board
undo_redo history
board.add(history)
note first
board.add(first)
method show(string when)
  debug(when + ": size " + first.size + ", caption " + first.caption + ", undo " + history.undo_count + ", redo " + history.redo_count)
end method
history.snapshot("start")
show("start")
history.undo()
show("undo at the start does nothing")
first.size = 2
first.caption = "two"
history.snapshot("edit")
show("edited")
history.undo()
show("undone")
history.redo()
show("redone")
history.undo()
first.size = 3
history.snapshot("other edit")
show("a new snapshot drops the redo")
string names[] = history.descriptions()
debug("descriptions: " + names.length() + " " + names[0] + ", " + names[1])
note extra
board.add(extra)
history.snapshot("added")
debug("children after adding: " + board.children().length())
history.undo()
debug("children after undo: " + board.children().length() + ", its parent is board: " + (extra.parent == board))
history.redo()
debug("children after redo: " + board.children().length())
system.quit()
