// The database classes over SQLite 3 and the MariaDB client.
#include "host/classes/database_class.h"

#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/ds/pool.h"
#include "engine/machine/types.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"
#include "platform/os_helpers.h"

#include <mysql.h>
#include <sqlite3.h>

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

// Databases with a connection, in opening order.
static pooled_list database_open_list;

// The statement behind `tables` on SQLite.
static const char *const DATABASE_SQLITE_TABLES =
    "SELECT name FROM sqlite_master WHERE type IN ('table','view') UNION ALL SELECT name FROM "
    "sqlite_temp_master "
    "WHERE type IN ('table','view') ORDER BY 1";

// ---- text ----

// A heap copy for the connection's lifetime; null for an empty text.
static char *database_copy(const wstring *s)
{
    // The result comes from strdup, so database_forget_copies must release it with free. Null for
    // an empty text matters to the MySQL connect call, where a null host, user or database name
    // makes the client use its own default.
    std::string text = to_utf8(s);
    return text.empty() ? nullptr : strdup(text.c_str());
}

static void database_wipe(std::string &secret)
{
    // The volatile pointer keeps the compiler from dropping the writes as dead stores to memory
    // that is about to be released. The zeros must go in before clear(), which sets the size to 0
    // and would leave the loop nothing to cover.
    volatile char *p = secret.data();
    for (size_t i = 0; i < secret.size(); i++) p[i] = 0;
    secret.clear();
}

// Tells which of the two object layouts lies behind the shared base; database_open relies on it
// before it casts.
static bool database_is_mysql(const database_object *db)
{
    return object_base_type(&db->header) == DATABASE_MYSQL_TYPE_ID;
}

// ---- connections ----

static void database_forget_copies(database_object *db)
{
    // free accepts null, and each pointer is set to null afterwards, so this may run on an object
    // that never connected or run twice in a row.
    char **copies[] = {&db->utf8_filename, &db->utf8_host, &db->utf8_user, &db->utf8_name};
    for (char **c : copies) {
        free(*c);
        *c = nullptr;
    }
}

// Works on a connected, a half-opened and a never-opened object alike: a handle is closed only if
// it is set, and both are null afterwards. The UTF-8 copies go after the handles that were made
// with them. The script-visible properties are untouched, so the object can be opened again.
void database_close(database_object *db)
{
    if (!db) return;
    if (db->sqlite) sqlite3_close_v2(db->sqlite);
    if (db->mysql) mysql_close(db->mysql);
    db->sqlite = nullptr;
    db->mysql = nullptr;
    database_forget_copies(db);
    list_remove(&database_open_list, db);
}

// Builds the connection in a local handle and stores it in db->mysql only once the connect has
// succeeded. A non-null db->mysql therefore means a usable connection, which is what
// database_ensure_open tests. Each failure path frees the copies made here.
static bool database_open_mysql(database_mysql_object *m)
{
    database_object *db = &m->base;
    db->utf8_host = database_copy(m->host);
    db->utf8_user = database_copy(m->user);
    db->utf8_name = database_copy(m->name);
    MYSQL *handle = mysql_init(nullptr);
    if (!handle) {
        log_printf("err: Unable to initialize mysql: %s.\n", "out of memory");
        database_forget_copies(db);
        return false;
    }
    // The client library reads this option through a pointer to unsigned int, and it must be set
    // between mysql_init and mysql_real_connect to have an effect on the connect.
    unsigned int seconds = db->timeout;
    mysql_options(handle, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
    // The password's copy lives only for the connect call.
    std::string password = to_utf8(m->password);
    MYSQL *connected = mysql_real_connect(handle, db->utf8_host, db->utf8_user,
                                          password.empty() ? nullptr : password.c_str(), db->utf8_name,
                                          m->port, nullptr, CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS);
    // Wiped before the result is looked at, so the failure path below does not leave the copy
    // behind either.
    database_wipe(password);
    if (!connected) {
        // mysql_error reads its text from the handle and the names come from the copies, so the
        // line is logged before both are released. The empty strings stand in because %s must not
        // be given a null pointer.
        log_printf("err: Unable to open \"%s\" on \"%s\": %s.\n", db->utf8_name ? db->utf8_name : "",
                   db->utf8_host ? db->utf8_host : "", mysql_error(handle));
        mysql_close(handle);
        database_forget_copies(db);
        return false;
    }
    db->mysql = handle;
    return true;
}

// Opens the file for reading and writing and creates it when it does not exist. As with MySQL,
// db->sqlite is set only after success.
static bool database_open_sqlite(database_sqlite_object *s)
{
    database_object *db = &s->base;
    db->utf8_filename = database_copy(s->filename);
    // An empty filename ends here, before SQLite is called; no copy was made, so there is nothing
    // to free.
    if (!db->utf8_filename) return false;
    sqlite3 *handle = nullptr;
    int rc = sqlite3_open_v2(db->utf8_filename, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // sqlite3_open_v2 usually hands out a handle even when it fails, as the carrier of the error
    // text, and that handle must be closed too. It is null only when memory ran out; then the text
    // comes from the result code, and sqlite3_close_v2 accepts the null.
    if (rc != SQLITE_OK) {
        log_printf("err: Unable to open \"%s\": %s.\n", db->utf8_filename,
                   handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        sqlite3_close_v2(handle);
        database_forget_copies(db);
        return false;
    }
    // The product is taken in 64 bits because 5,000,000 s would already wrap in 32. SQLite wants
    // an int of milliseconds: the default 30 gives 30,000, while 3,000,000 s gives 3,000,000,000,
    // which is above INT_MAX and is held at INT_MAX.
    uint64_t ms = uint64_t(db->timeout) * 1000;
    sqlite3_busy_timeout(handle, ms > INT_MAX ? INT_MAX : int(ms));
    db->sqlite = handle;
    return true;
}

bool database_open(database_object *db)
{
    if (!db) return false;
    // Closing first also takes the object out of the open list, so the append below cannot enter
    // it twice. When the new connection fails, the object stays closed and off the list.
    database_close(db);
    // The casts are valid because `base` is the first member of both object structs, and the base
    // type tells which struct was allocated.
    bool ok = database_is_mysql(db) ? database_open_mysql(reinterpret_cast<database_mysql_object *>(db))
                                    : database_open_sqlite(reinterpret_cast<database_sqlite_object *>(db));
    if (ok) list_append(&database_open_list, db);
    return ok;
}

// Run before each statement, so a connection that failed or was closed is tried anew by the next
// statement.
static bool database_ensure_open(database_object *db)
{
    return db->sqlite || db->mysql || database_open(db);
}

void database_close_all()
{
    // database_close removes the object from this same list, so the loop takes the first entry
    // each time instead of walking on from an entry that is gone.
    while (database_open_list && database_open_list->first)
        database_close(static_cast<database_object *>(database_open_list->first->item));
    list_clear(&database_open_list);
}

int32_t database_open_count()
{
    return list_count(database_open_list);
}

// ---- MySQL results ----

// After a failure part-way through a multi-statement text the remaining
// results are read and dropped, so the connection stays usable.
static void database_mysql_drain(MYSQL *mysql)
{
    // Status 0 means that another result follows; -1 (no more) and positive values (an error) both
    // end the loop. The walk starts with the result after the current one, so the caller has to be
    // done with the current one first.
    while (mysql_next_result(mysql) == 0)
        if (MYSQL_RES *r = mysql_store_result(mysql)) mysql_free_result(r);
}

// The next result of a multi-statement text: true when there is one; a
// failure is logged.
static bool database_mysql_next(MYSQL *mysql)
{
    // The client returns 0 for a further result, -1 at the end and a positive number for a
    // failure. The last two both give false, so a caller's loop simply ends and only the log line
    // tells them apart.
    int status = mysql_next_result(mysql);
    if (status > 0) log_printf("err: Unable to execute statement(s): %s.\n", mysql_error(mysql));
    return status == 0;
}

// A result without rows: false (after the log line) when one was expected.
static bool database_mysql_no_rows(MYSQL *mysql)
{
    // The client returns a null result both for a statement that yields no rows, such as an
    // UPDATE, and for a result set that could not be fetched. A field count other than 0 says that
    // columns were due, so it is the second case.
    if (mysql_field_count(mysql) != 0) {
        log_printf("err: Unable to retrieve result set.\n");
        return false;
    }
    log_printf("info: %d rows affected.\n", int(mysql_affected_rows(mysql)));
    return true;
}

// Runs all statements of the text and throws their rows away. Every result still has to be taken
// from the connection, because MySQL refuses the next command while one is pending.
static void database_exec_mysql(MYSQL *mysql, const std::string &text)
{
    if (mysql_real_query(mysql, text.data(), text.size()) != 0) {
        log_printf("err: Unable to execute statement(s): %s.\n", mysql_error(mysql));
        return;
    }
    do {
        // mysql_use_result streams rows from the server instead of holding the whole set in
        // memory, which suits rows nobody keeps. It obliges the caller to fetch until null before
        // going on, hence the empty loop.
        if (MYSQL_RES *result = mysql_use_result(mysql)) {
            while (mysql_fetch_row(result)) {
            }
            mysql_free_result(result);
        } else if (!database_mysql_no_rows(mysql)) {
            database_mysql_drain(mysql);
            return;
        }
    } while (database_mysql_next(mysql));
}

// A null string in a variant stands for an SQL NULL. That differs from a null variant_record, by
// which the two value functions report a type they do not read.
static variant_record *database_string_variant(wstring *s)
{
    return variant_from_value(TYPE_STRING, uint64_t(uintptr_t(s)));
}

// One field's text (not zero-terminated in general) as the integer or real
// its type asks for.
static uint64_t database_text_integer(const char *value, unsigned long length, bool is_unsigned)
{
    // The length-bound copy supplies the terminating zero that the strto functions need. The sign
    // decides the parser: "18446744073709551615" fits only strtoull, while "-5" goes through
    // strtoll and is carried as the same 64-bit pattern.
    std::string text(value, length);
    return is_unsigned ? uint64_t(strtoull(text.c_str(), nullptr, 10))
                       : uint64_t(strtoll(text.c_str(), nullptr, 10));
}

static double database_text_real(const char *value, unsigned long length)
{
    // The parser takes UTF-16 units, so each byte is widened to one unit; that is enough for the
    // ASCII digits, sign, point and exponent of a number.
    std::u16string units(value, value + length);
    return type_parse_real_units(units.data(), int32_t(units.size()), nullptr);
}

// The variant of one MySQL field, or null for a type the classes do not read.
static variant_record *database_mysql_value(const MYSQL_FIELD *field, const char *value, unsigned long length)
{
    bool is_unsigned = field->flags & UNSIGNED_FLAG;
    int32_t integer_type = 0;
    // MySQL sends the fields of a plain query as text, so the declared column type picks the
    // variant type and the text is parsed to suit. An unsigned TINYINT holding "200" becomes a
    // TYPE_UINT8 of 200. The integer cases only note their type and share the return at the end.
    switch (field->type) {
        case MYSQL_TYPE_TINY: integer_type = is_unsigned ? TYPE_UINT8 : TYPE_INT8; break;
        case MYSQL_TYPE_SHORT: integer_type = is_unsigned ? TYPE_UINT16 : TYPE_INT16; break;
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24: integer_type = is_unsigned ? TYPE_UINT32 : TYPE_INT32; break;
        case MYSQL_TYPE_LONGLONG: integer_type = is_unsigned ? TYPE_UINT64 : TYPE_INT64; break;
        case MYSQL_TYPE_FLOAT: {
            // Parsed as a double, narrowed to float, and then its bits are copied, because the
            // variant takes a raw 64-bit payload and a plain conversion would store the rounded
            // number instead of its bit pattern.
            float f = value ? float(database_text_real(value, length)) : 0.0f;
            uint32_t bits;
            memcpy(&bits, &f, 4);
            return variant_from_value(TYPE_REAL32, bits);
        }
        case MYSQL_TYPE_DOUBLE: {
            double d = value ? database_text_real(value, length) : 0.0;
            uint64_t bits;
            memcpy(&bits, &d, 8);
            return variant_from_value(TYPE_REAL64, bits);
        }
        case MYSQL_TYPE_NULL: return database_string_variant(nullptr);
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB:
            // The same type codes serve BLOB and TEXT columns; the character set number separates
            // them. Those that do not match fall through and are decoded as UTF-8 text.
            if (field->charsetnr == 63) {
                if (!value) return database_string_variant(nullptr);
                // Binary data: one character per byte, every byte kept.
                wstring *s = wstring_new();
                // The step through uint8_t stops sign extension where char is signed: byte 0xFF
                // becomes character 0x00FF and not 0xFFFF. Going by length also keeps zero bytes.
                for (unsigned long i = 0; i < length; i++)
                    wstring_append_char(s, char16_t(uint8_t(value[i])));
                return database_string_variant(s);
            }
            [[fallthrough]];
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
            return database_string_variant(value ? wstring_from_utf8_n(value, length) : nullptr);
        // Column types not listed above, dates and decimals among them, end here, and the null
        // makes the whole select give up.
        default: return nullptr;
    }
    // An SQL NULL in an integer column reads as 0, as it does for the real types above; only
    // string and blob columns keep it apart as a null string.
    return variant_from_value(integer_type, value ? database_text_integer(value, length, is_unsigned) : 0);
}

// Stores the variant's pointer in the row under the column name. The key string is built for the
// lookup alone and freed here.
static void database_put(array_object *row, const char *column, size_t length, variant_record *value)
{
    wstring *key = wstring_from_utf8_n(column ? column : "", column ? length : 0);
    if (uint64_t *slot = key ? array_at_key(row->table, key) : nullptr) *slot = uint64_t(uintptr_t(value));
    wstring_free(key);
}

// Creates the row at `index` of the outer array; callers pass a running count, so rows lie without
// gaps from 0 on. The result can be null, which they treat as a failure of the query.
static array_object *database_new_row(array_object *rows, int64_t index)
{
    return reinterpret_cast<array_object *>(
        array_slot_by_index(&rows->header, index, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED));
}

// Appends the rows of one stored result; false for a field type that is not read.
static bool database_mysql_rows(MYSQL_RES *result, array_object *rows, int64_t *count)
{
    unsigned int fields = mysql_num_fields(result);
    MYSQL_FIELD *field = mysql_fetch_fields(result);
    while (MYSQL_ROW values = mysql_fetch_row(result)) {
        // The lengths belong to the row just fetched, so they are asked for anew in each round.
        // They are needed because a value may hold zero bytes.
        unsigned long *lengths = mysql_fetch_lengths(result);
        array_object *row = database_new_row(rows, (*count)++);
        if (!row) return false;
        for (unsigned int f = 0; f < fields; f++) {
            variant_record *v = database_mysql_value(&field[f], values[f], lengths ? lengths[f] : 0);
            if (!v) {
                error_message("err: Unsupported key type, giving up.");
                return false;
            }
            database_put(row, field[f].name, field[f].name_length, v);
        }
    }
    return true;
}

// Gathers the rows of all statements in the text into one array. Statements without rows add
// nothing, so a text made only of those gives an empty array and not null.
static array_object *database_select_mysql(MYSQL *mysql, const std::string &text)
{
    if (mysql_real_query(mysql, text.data(), text.size()) != 0) {
        log_printf("err: Unable to execute statement(s): %s.\n", mysql_error(mysql));
        return nullptr;
    }
    array_object *rows = array_new(TYPE_VARIANT, 2);
    if (!rows) { // out of memory: the statements ran, their results are dropped
        database_mysql_drain(mysql);
        return nullptr;
    }
    // The count runs on across results: if the first statement gives 3 rows they take 0 to 2, and
    // the next statement's rows begin at 3.
    int64_t count = 0;
    do {
        // Each result is stored whole on the client, so when a field type is refused midway the
        // rest of it can simply be freed before the remaining results are drained.
        if (MYSQL_RES *result = mysql_store_result(mysql)) {
            bool ok = database_mysql_rows(result, rows, &count);
            mysql_free_result(result);
            if (!ok) {
                database_mysql_drain(mysql);
                object_free(&rows->header);
                return nullptr;
            }
        } else if (!database_mysql_no_rows(mysql)) {
            // The rows gathered so far are still returned here, unlike after a refused field type,
            // where the array is dropped and the caller gets null.
            database_mysql_drain(mysql);
            break;
        }
    } while (database_mysql_next(mysql));
    return rows;
}

// ---- SQLite ----

// Steps the statement to its end. Rows go to on_row when given; busy
// waits 10 ms and steps again. False on an error or misuse.
template <typename F>
static bool database_sqlite_steps(sqlite3_stmt *statement, bool log_busy, F on_row)
{
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return true;
        if (rc == SQLITE_ROW) {
            // A row callback that returns false stops the statement, and the caller sees the same
            // false as for an SQLite error. database_sqlite_query keeps a flag of its own to tell
            // the two apart.
            if (!on_row()) return false;
        } else if (rc == SQLITE_BUSY) {
            if (log_busy) log_printf("Database locked.\n");
            sleep_ms(10);
        } else {
            return false;
        }
    }
}

static void database_exec_sqlite(sqlite3 *sqlite, const std::string &text)
{
    // SQLite prepares one statement at a time and points `tail` behind it. For "CREATE TABLE t(a);
    // INSERT INTO t VALUES(1)" the first round runs the CREATE and the second starts at the
    // INSERT. Each is prepared only after the one before has run, so it can use the new table.
    const char *next = text.c_str();
    while (*next) {
        sqlite3_stmt *statement = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(sqlite, next, -1, &statement, &tail) != SQLITE_OK) {
            log_printf("err: Unable to execute statement(s): %s.\n", sqlite3_errmsg(sqlite));
            sqlite3_finalize(statement);
            return;
        }
        // A stretch of only blanks or comments prepares to a null statement with SQLITE_OK; it
        // counts as done and the loop moves on.
        bool ok = !statement || database_sqlite_steps(statement, true, [] { return true; });
        // A refused statement (a constraint, a full disk) names its cause,
        // never the values it carried.
        if (!ok) log_printf("err: Unable to execute statement(s): %s.\n", sqlite3_errmsg(sqlite));
        // Finalized after the log line, since a further call on the connection may replace the
        // error text.
        sqlite3_finalize(statement);
        // The comparison with `next` ends the loop should a prepare consume nothing; it would
        // otherwise go round forever.
        if (!ok || !tail || tail == next) return;
        next = tail;
    }
}

// The variant of one SQLite column of the current row, or null for a blob.
static variant_record *database_sqlite_value(sqlite3_stmt *statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return variant_from_value(TYPE_INT32,
                                      uint64_t(uint32_t(int32_t(sqlite3_column_int64(statement, column)))));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(statement, column);
            uint64_t bits;
            memcpy(&bits, &d, 8);
            return variant_from_value(TYPE_REAL64, bits);
        }
        case SQLITE_TEXT: {
            // The text is fetched before its size: sqlite3_column_text may convert the value, and
            // sqlite3_column_bytes then gives the size of the UTF-8 form. The pointer holds only
            // until the next step, so the characters are turned into a wstring at once.
            auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
            int bytes = sqlite3_column_bytes(statement, column);
            return database_string_variant(text ? wstring_from_utf8_n(text, size_t(bytes)) : wstring_new());
        }
        case SQLITE_NULL: return database_string_variant(nullptr);
        default: return nullptr;
    }
}

// Runs every statement of the text and appends each row through on_row;
// null (after the error line) on a failure.
template <typename F>
static bool database_sqlite_query(sqlite3 *sqlite, const char *text, bool log_statement, F on_row)
{
    const char *next = text;
    while (*next) {
        sqlite3_stmt *statement = nullptr;
        const char *tail = nullptr;
        if (sqlite3_prepare_v2(sqlite, next, -1, &statement, &tail) != SQLITE_OK) {
            if (log_statement) log_printf("%s\n", text);
            error_message("err: Unable to execute prepare: %s.", sqlite3_errmsg(sqlite));
            sqlite3_finalize(statement);
            return false;
        }
        // Set when the callback refuses a row, so that the error message can name an unsupported
        // value and not a failed step.
        bool unsupported = false;
        bool ok = !statement || database_sqlite_steps(statement, false, [&] {
            if (on_row(statement)) return true;
            unsupported = true;
            return false;
        });
        sqlite3_finalize(statement);
        if (unsupported) {
            error_message("Unsupported key type");
            return false;
        }
        if (!ok) {
            error_message("Error executing step statements");
            return false;
        }
        if (!tail || tail == next) break;
        next = tail;
    }
    return true;
}

// Here a failure in any statement drops all rows, including those of statements that had already
// finished, and gives null.
static array_object *database_select_sqlite(sqlite3 *sqlite, const std::string &text)
{
    array_object *rows = array_new(TYPE_VARIANT, 2);
    if (!rows) return nullptr; // out of memory: the statement is not run
    int64_t count = 0;
    bool ok = database_sqlite_query(sqlite, text.c_str(), false, [&](sqlite3_stmt *statement) {
        array_object *row = database_new_row(rows, count++);
        if (!row) return false;
        int columns = sqlite3_column_count(statement);
        for (int c = 0; c < columns; c++) {
            variant_record *v = database_sqlite_value(statement, c);
            if (!v) return false;
            const char *name = sqlite3_column_name(statement, c);
            database_put(row, name, name ? strlen(name) : 0, v);
        }
        return true;
    });
    if (ok) return rows;
    object_free(&rows->header);
    return nullptr;
}

// ---- tables ----

static void database_append_name(array_object *names, int64_t index, const char *text, size_t length)
{
    wstring *s = wstring_from_utf8_n(text ? text : "", text ? length : 0);
    if (s) array_store_string(names->table, index, s);
}

// The object must be connected already; which handle is set decides the route. Both give a
// one-dimensional array of names, or null on failure.
static array_object *database_tables(database_object *db)
{
    array_object *names = array_new(TYPE_STRING, 1);
    if (!names) return nullptr;
    int64_t count = 0;
    if (db->mysql) {
        // The pattern "%" matches every name. The result is stored on the client and has to be
        // freed even when it holds no rows.
        MYSQL_RES *result = mysql_list_tables(db->mysql, "%");
        if (!result) {
            log_printf("err: Unable to execute statement(s): %s.\n", mysql_error(db->mysql));
            object_free(&names->header);
            return nullptr;
        }
        bool has_column = mysql_num_fields(result) > 0;
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            unsigned long *lengths = mysql_fetch_lengths(result);
            // The index advances only when a name is stored, so a skipped row leaves no gap in the
            // array.
            if (has_column && row[0]) database_append_name(names, count++, row[0], lengths ? lengths[0] : 0);
        }
        mysql_free_result(result);
        return names;
    }
    // The callback accepts every row, so only a failed prepare or step can make this false.
    bool ok = database_sqlite_query(db->sqlite, DATABASE_SQLITE_TABLES, true, [&](sqlite3_stmt *statement) {
        auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        database_append_name(names, count++, text, size_t(sqlite3_column_bytes(statement, 0)));
        return true;
    });
    if (ok) return names;
    object_free(&names->header);
    return nullptr;
}

// ---- natives ----

static database_object *database_pop()
{
    // The type is checked before the cast. Null, an object of another class and a bare DATABASE
    // all give null, which the natives take as nothing to do.
    object_header *object = vm_pop_object();
    if (!object) return nullptr;
    int32_t base = object_base_type(object);
    return base == DATABASE_SQLITE_TYPE_ID || base == DATABASE_MYSQL_TYPE_ID
               ? reinterpret_cast<database_object *>(object)
               : nullptr;
}

// The statement text popped from the stack as UTF-8.
static std::string database_pop_text()
{
    vm_string_arg s = vm_pop_string();
    return to_utf8(s);
}

static void database_native_open()
{
    database_open(database_pop());
}

static void database_native_close()
{
    database_close(database_pop());
}

// The stack hands out the last argument first, so the text is popped before the object. Both are
// popped before the first early return, which leaves the stack balanced on every path.
static void database_native_exec()
{
    std::string text = database_pop_text();
    database_object *db = database_pop();
    if (!db) return;
    log_printf("info: %s\n", text.c_str());
    if (!database_ensure_open(db)) return;
    if (db->mysql)
        database_exec_mysql(db->mysql, text);
    else
        database_exec_sqlite(db->sqlite, text);
}

static void database_native_select()
{
    std::string text = database_pop_text();
    database_object *db = database_pop();
    array_object *rows = nullptr;
    if (db) {
        log_printf("%s\n", text.c_str());
        if (database_ensure_open(db))
            rows =
                db->mysql ? database_select_mysql(db->mysql, text) : database_select_sqlite(db->sqlite, text);
    }
    // The method is registered with one result, so something is pushed on each path; null tells
    // the script that the select failed.
    vm_push_object(rows ? &rows->header : nullptr);
}

static void database_native_tables()
{
    database_object *db = database_pop();
    array_object *names = db && database_ensure_open(db) ? database_tables(db) : nullptr;
    vm_push_object(names ? &names->header : nullptr);
}

// Without this hook a released object that was still connected would leave its pointer in
// database_open_list, and database_close_all would later follow it.
static void database_released(object_header *object)
{
    int32_t base = object_base_type(object);
    if (base == DATABASE_SQLITE_TYPE_ID || base == DATABASE_MYSQL_TYPE_ID)
        database_close(reinterpret_cast<database_object *>(object));
}

void register_database_classes()
{
    const int32_t D = DATABASE_TYPE_ID, L = DATABASE_SQLITE_TYPE_ID, M = DATABASE_MYSQL_TYPE_ID,
                  S = TYPE_STRING;
    register_class_hidden(D, int32_t(sizeof(database_object)), atom_intern_name("DATABASE"), nullptr);
    set_parent_class(D, TYPE_OBJECT);
    register_property("timeout", D, int32_t(offsetof(database_object, timeout)), TYPE_UINT32, nullptr, 30u);

    // Both names are registered for the same type id, so the type checks in database_pop and in
    // the destroy hook cover objects made under either name.
    for (const char *name : {"database_sqlite", "database"}) {
        register_class(L, int32_t(sizeof(database_sqlite_object)), atom_intern_name(name), nullptr);
        set_parent_class(L, D);
    }
    register_property("filename", L, int32_t(offsetof(database_sqlite_object, filename)), S, nullptr,
                      nullptr);

    register_class(M, int32_t(sizeof(database_mysql_object)), atom_intern_name("database_mysql"), nullptr);
    set_parent_class(M, D);
    static const struct {
        const char *name;
        size_t offset;
    } texts[] = {{"host", offsetof(database_mysql_object, host)},
                 {"user", offsetof(database_mysql_object, user)},
                 {"name", offsetof(database_mysql_object, name)}};
    for (const auto &t : texts) register_property(t.name, M, int32_t(t.offset), S, nullptr, nullptr);
    register_transient_property("password", M, int32_t(offsetof(database_mysql_object, password)), S, nullptr,
                                nullptr);
    register_property("port", M, int32_t(offsetof(database_mysql_object, port)), TYPE_UINT32, nullptr, 0u);

    const int32_t rows_type = type_make_array(TYPE_VARIANT, 2), names_type = type_make_array(S, 1);
    // After the native come the number of results, the result type if there is one, the number of
    // arguments and their types. The object counts as the first argument, so exec has two: D and
    // S. Each native must pop and push exactly what is declared here. Declaring the methods on D
    // gives them to both subclasses.
    register_method("open", database_native_open, 0, 1, D);
    register_method("close", database_native_close, 0, 1, D);
    register_method("exec", database_native_exec, 0, 2, D, S);
    register_method("select", database_native_select, 1, rows_type, 2, D, S);
    register_method("tables", database_native_tables, 1, names_type, 1, D);
    object_add_destroy_hook_for(DATABASE_SQLITE_TYPE_ID, database_released);
    object_add_destroy_hook_for(DATABASE_MYSQL_TYPE_ID, database_released);
}
