// An SQLite file made, filled, queried, listed, closed and opened again by a
// script: several statements in one exec, the column types of select, the
// int32 cut of large integers, and a failing statement.
string base = "database_sqlite.tmp"
io_dir_make(base)
database db
db.filename = base + "/first.db"
db.exec("CREATE TABLE t(id INTEGER, name TEXT, x REAL); INSERT INTO t VALUES(1, 'one', 1.5); INSERT INTO t VALUES(5000000000, 'big', -0.25)")
variant rows[][] = db.select("SELECT id, name, x FROM t ORDER BY id")
debug("rows " + rows.length())
variant r[] = rows[0]
debug("first " + r["id"] + " " + r["name"] + " " + r["x"])
r = rows[1]
debug("second " + r["id"] + " " + r["name"] + " " + r["x"])
string names[] = db.tables()
debug("tables " + join(names, ","))

variant lost[][] = db.select("SELECT nothing FROM missing")
debug("a failed select gives null " + (lost.is_undef() == 0) + ", a good one does not " + (rows.is_undef() == 0))
db.exec("INSERT INTO missing VALUES(1)")

db.filename = base + "/second.db"
db.open()
names = db.tables()
debug("second file tables " + names.length())
db.close()
db.exec("CREATE TABLE again(y)")
names = db.tables()
debug("after close and exec " + join(names, ","))
db.close()

int32 failed = io_files_delete(base + "/first.db") + io_files_delete(base + "/second.db") + io_files_delete(base)
debug("removed, failures " + failed + ", left " + io_file_exists(base))
system.quit()
