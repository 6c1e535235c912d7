// The database classes: the hidden abstract class `DATABASE` (type 16) with
// `database_sqlite` (type 50, also named `database`) for SQLite files and
// `database_mysql` (type 49) for MySQL servers. A database object connects
// on its first statement (or with `open`), runs statement texts that may
// hold several statements (`exec`), returns query results as an ARRAY of
// rows, each an ARRAY of variants keyed by column name (`select`), and
// lists its tables (`tables`). Every open database is in one list so that
// shut-down closes them all. Main thread only.
//
// The statement texts are the script's own SQL and run as given; the one
// statement the classes write themselves (the table list) holds no outside
// value. The MySQL password is a transient property, never logged, and its
// UTF-8 copy is wiped as soon as the connection is made.
#pragma once
#include "engine/machine/object.h"
#include "engine/wstring.h"

#include <cstdint>

struct sqlite3;
struct st_mysql;

constexpr int32_t DATABASE_TYPE_ID = 16;
constexpr int32_t DATABASE_MYSQL_TYPE_ID = 49;
constexpr int32_t DATABASE_SQLITE_TYPE_ID = 50;

struct database_object {
    object_header header;
    uint32_t timeout; // property `timeout`: seconds (default 30)
    // Run-time fields: the connection and the UTF-8 copies it was made with
    // (null for empty texts); freed when the connection closes.
    sqlite3 *sqlite;
    st_mysql *mysql;
    char *utf8_filename;
    char *utf8_host;
    char *utf8_user;
    char *utf8_name;
};

struct database_sqlite_object {
    database_object base;
    wstring *filename; // property `filename`
};

struct database_mysql_object {
    database_object base;
    wstring *host; // properties `host`, `user`, `password` (transient), `name`
    wstring *user;
    wstring *password;
    wstring *name;
    uint32_t port; // property `port`: 0 is the client's default port
};

// Connects the object (closing its connection first); false on failure
// with the log line of the failure.
bool database_open(database_object *db);
// Closes the connection and takes the object out of the open list.
void database_close(database_object *db);
// Closes every open database (the first step of shut-down).
void database_close_all();
// Open databases, in opening order.
int32_t database_open_count();

// Registers the three classes with their properties and methods; a
// released database object is closed.
void register_database_classes();
