// The database classes through their natives: SQLite files in a temporary
// folder, and a MariaDB server the suite starts on loopback itself (skipped
// when the server programs are not installed).
#include "host/classes/database_class.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/machine/types.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include "platform/os_helpers.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// Texts passed to the error handler, oldest first. This channel is separate from the log lines on
// stderr, so a test can tell which of the two a failure was reported on.
std::vector<std::string> errors_seen;
void record_error(const char *text)
{
    errors_seen.push_back(text);
}

// The count is set to one by hand, so the string carries a single reference that its receiver
// takes over: an object field through set_text, or the machine's stack in call. The caller does
// not release it afterwards.
wstring *script_string(const std::string &s)
{
    wstring *w = wstring_from_utf8(s.c_str());
    w->refcount = 1;
    return w;
}

// Drops the field's reference to its old text before storing the new one, so repeated calls on one
// field do not leak. release() later drops the reference stored here.
void set_text(wstring **field, const std::string &s)
{
    vm_string_unref(*field);
    *field = script_string(s);
}

// A value of a result row as text: "kind:value", "string:(null)" for a
// null string.
std::string value_text(const variant_record *v)
{
    if (!v) return "(missing)";
    uint64_t payload = v->payload;
    char out[64];
    switch (v->kind) {
        case TYPE_INT8: snprintf(out, sizeof out, "int8:%d", int(int8_t(payload))); break;
        case TYPE_INT16: snprintf(out, sizeof out, "int16:%d", int(int16_t(payload))); break;
        case TYPE_INT32: snprintf(out, sizeof out, "int32:%d", int32_t(payload)); break;
        case TYPE_INT64: snprintf(out, sizeof out, "int64:%lld", (long long) int64_t(payload)); break;
        case TYPE_UINT8: snprintf(out, sizeof out, "uint8:%u", unsigned(uint8_t(payload))); break;
        case TYPE_UINT16: snprintf(out, sizeof out, "uint16:%u", unsigned(uint16_t(payload))); break;
        case TYPE_UINT32: snprintf(out, sizeof out, "uint32:%u", unsigned(uint32_t(payload))); break;
        case TYPE_UINT64: snprintf(out, sizeof out, "uint64:%llu", (unsigned long long) payload); break;
        case TYPE_REAL32: {
            // A real32 sits in the low 32 bits of the payload as a bit pattern. The bits are
            // copied rather than converted, so 0x3FC00000 reads as 1.5 and not as a large integer.
            float f;
            uint32_t bits = uint32_t(payload);
            memcpy(&f, &bits, 4);
            snprintf(out, sizeof out, "real32:%g", double(f));
            break;
        }
        case TYPE_REAL64: {
            double d;
            memcpy(&d, &payload, 8);
            snprintf(out, sizeof out, "real64:%g", d);
            break;
        }
        case TYPE_STRING: {
            auto *s = reinterpret_cast<wstring *>(uintptr_t(payload));
            if (!s) return "string:(null)";
            std::string text;
            for (int32_t i = 0; i < wstring_length(s); i++) {
                char16_t c = wstring_chars(s)[i];
                // Characters outside printable ASCII become hex, so the expected texts stay plain:
                // U+00E9 gives \xe9 and a zero character gives \x00. The longest form, \xffff,
                // needs seven bytes with its terminator and fits in the eight of hex.
                if (c < 0x20 || c > 0x7E) {
                    char hex[8];
                    snprintf(hex, sizeof hex, "\\x%02x", unsigned(c));
                    text += hex;
                } else {
                    text += char(c);
                }
            }
            return "string:" + text;
        }
        default: snprintf(out, sizeof out, "kind %d", v->kind);
    }
    return out;
}

typedef std::vector<std::map<std::string, std::string>> rows_text;

// The rows of a select result as text, the array released.
rows_text rows_of(object_header *result)
{
    rows_text out;
    // A select result is an array of rows, and each row is itself an array keyed by column name
    // whose values are variant records.
    auto *rows = reinterpret_cast<array_object *>(result);
    EXPECT_EQ(rows->dimensions, 2);
    for (int64_t i = 0; i < array_count(rows->table); i++) {
        uint64_t *slot = array_get_index(rows->table, i);
        // A missing row still adds an empty map below, so the row count stays right and the
        // comparison in the test shows the gap.
        auto *row = slot ? reinterpret_cast<array_object *>(uintptr_t(*slot)) : nullptr;
        std::map<std::string, std::string> fields;
        if (row) {
            // This has to run before the loop, which reads the sorted index it builds: sorted[k]
            // is the position of a slot, not a key or a value.
            array_sorted_keys(row->table);
            for (int32_t k = 0; k < row->table->sorted_count; k++) {
                const array_slot &s = row->table->slots[row->table->sorted[k]];
                fields[wstring_to_utf8(s.key.text)] =
                    value_text(reinterpret_cast<variant_record *>(uintptr_t(s.value)));
            }
        }
        out.push_back(fields);
    }
    // Freed last, because the rows, keys and values read above are reached through it; out holds
    // text copies and stays valid.
    object_free(result);
    return out;
}

// Keeps the order of the array and does not sort, so the tests of "tables" also check the order
// the native gives. The array is released, as in rows_of.
std::vector<std::string> names_of(object_header *result)
{
    std::vector<std::string> out;
    auto *names = reinterpret_cast<array_object *>(result);
    for (int64_t i = 0; i < array_count(names->table); i++) {
        uint64_t *slot = array_get_index(names->table, i);
        out.push_back(slot ? wstring_to_utf8(reinterpret_cast<wstring *>(uintptr_t(*slot))) : "(missing)");
    }
    object_free(result);
    return out;
}

// Base of both suites. Objects come from make, methods are run through call the way the machine
// runs them, and TearDown frees the objects and checks that no connection or stack fault is left
// behind.
struct database_fixture : testing::Test {
    static void SetUpTestSuite() { register_all_classes(); }

    // Objects to release in TearDown, in the order they were made. A test that releases one itself
    // must take it out of here first, or it would be freed twice.
    std::vector<database_object *> made;
    // Holds the stderr text of the latest call alone; the next call overwrites it, so check it
    // before calling again.
    std::string log;

    void SetUp() override
    {
        vm_reset();
        errors_seen.clear();
        set_error_message_handler(record_error);
    }
    void TearDown() override
    {
        // The handler goes first, so nothing reported while the objects are released lands in
        // errors_seen.
        set_error_message_handler(nullptr);
        for (database_object *db : made) release(db);
        EXPECT_EQ(database_open_count(), 0);
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK);
    }
    void release(database_object *db)
    {
        // The text pointers are copied out first because they live inside the object and cannot be
        // read once it is freed. Their references are dropped after object_free, so the texts
        // outlive the closing of the connection.
        std::vector<wstring *> texts;
        // The type decides which struct the pointer may be cast to: the SQLite object has one text
        // field, the MySQL object four.
        if (object_base_type(&db->header) == DATABASE_SQLITE_TYPE_ID) {
            texts.push_back(reinterpret_cast<database_sqlite_object *>(db)->filename);
        } else {
            auto *m = reinterpret_cast<database_mysql_object *>(db);
            texts = {m->host, m->user, m->password, m->name};
        }
        object_free(&db->header); // closes the connection
        for (wstring *s : texts) vm_string_unref(s);
    }
    database_object *make(int32_t type)
    {
        auto *db = reinterpret_cast<database_object *>(object_create(type));
        EXPECT_NE(db, nullptr);
        made.push_back(db);
        return db;
    }

    // Calls the method; the log lines it wrote go to `log`.
    object_header *call(const char *method, database_object *db, const char *text = nullptr)
    {
        // The method is looked up on the base class for both kinds of database, so the native
        // itself has to tell SQLite and MySQL objects apart.
        method_descriptor *m = find_method(atom_intern_name(method), DATABASE_TYPE_ID);
        EXPECT_NE(m, nullptr) << method;
        if (!m) return nullptr;
        testing::internal::CaptureStderr();
        // Arguments follow the machine's order: the object first, then the text if there is one.
        // Methods such as "open" and "tables" get no text, and pushing one would unbalance the
        // stack. A null db is pushed as a null object to test that case.
        vm_push_object(db ? &db->header : nullptr);
        if (text) vm_push_string(script_string(text));
        m->native();
        // A result is popped just when the method declares one; an extra pop would upset the stack
        // that TearDown checks. The caller owns the returned object and frees it, usually through
        // rows_of or names_of.
        object_header *result = m->result_count ? vm_pop_object() : nullptr;
        log = testing::internal::GetCapturedStderr();
        return result;
    }
};

// ---- SQLite ----

struct sqlite_test : database_fixture {
    std::string dir;
    database_sqlite_object *db = nullptr;

    void SetUp() override
    {
        database_fixture::SetUp();
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/database_class_test_XXXXXX";
        // mkdtemp replaces the X characters in place, which is why it gets the string's own
        // buffer; templ then holds the real folder name.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir = templ;
        // This sets the file name and opens nothing. The file is opened by the first statement or
        // by a call of "open", so the count of open databases is still zero when a test begins.
        db = sqlite(at("main.db"));
    }
    void TearDown() override
    {
        // The base class goes first, so the database files are closed before their folder is
        // removed.
        database_fixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string at(const std::string &name) const { return dir + "/" + name; }
    database_sqlite_object *sqlite(const std::string &file)
    {
        auto *s = reinterpret_cast<database_sqlite_object *>(make(DATABASE_SQLITE_TYPE_ID));
        // An empty name leaves the field as object_create made it, which is how a test gets an
        // object without a file name.
        if (!file.empty()) set_text(&s->filename, file);
        return s;
    }
    database_object *base() { return &db->base; }
};

TEST_F(sqlite_test, the_classes_and_their_defaults)
{
    // Upper and lower case name different classes here: "DATABASE" is the hidden base class, while
    // "database" is a second name for the SQLite class.
    struct row {
        const char *name;
        int32_t type, parent;
    } rows[] = {{"DATABASE", DATABASE_TYPE_ID, TYPE_OBJECT},
                {"database_sqlite", DATABASE_SQLITE_TYPE_ID, DATABASE_TYPE_ID},
                {"database", DATABASE_SQLITE_TYPE_ID, DATABASE_TYPE_ID},
                {"database_mysql", DATABASE_MYSQL_TYPE_ID, DATABASE_TYPE_ID}};
    for (const row &r : rows) {
        // The true argument lets the lookup find hidden classes too. The lookup with false after
        // the loop must miss the base class.
        class_record *c = find_class_by_name(atom_intern_name(r.name), true);
        ASSERT_NE(c, nullptr) << r.name;
        EXPECT_EQ(c->type_id, r.type) << r.name;
        class_record *by_id = find_class(r.type); // an alias name shares the first record's id
        ASSERT_NE(by_id->parent, nullptr) << r.name;
        EXPECT_EQ(by_id->parent->type_id, r.parent) << r.name;
    }
    EXPECT_EQ(find_class_by_name(atom_intern_name("DATABASE"), false), nullptr) << "the base class is hidden";
    EXPECT_EQ(db->base.timeout, 30u);
    auto *m = reinterpret_cast<database_mysql_object *>(make(DATABASE_MYSQL_TYPE_ID));
    EXPECT_EQ(m->port, 0u);
    property_descriptor *password = find_property(atom_intern_name("password"), DATABASE_MYSQL_TYPE_ID);
    ASSERT_NE(password, nullptr);
    // The password is marked transient and the host is not, so the two properties can be treated
    // differently by code that looks at this flag.
    EXPECT_TRUE(password->flags & PROPERTY_TRANSIENT);
    property_descriptor *host = find_property(atom_intern_name("host"), DATABASE_MYSQL_TYPE_ID);
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(host->flags & PROPERTY_TRANSIENT);
}

TEST_F(sqlite_test, exec_runs_every_statement_and_select_reads_each_column_type)
{
    call("exec", base(),
         "CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT); INSERT INTO t VALUES(1, 2.5, 'one', NULL);\n"
         "INSERT INTO t VALUES(5000000000, -0.125, 'caf\xc3\xa9', NULL)  ");
    // exec puts "info: " before the statement it logs, while select logs the bare text, as the
    // check after the select shows.
    EXPECT_EQ(log.substr(0, 6), "info: ");
    EXPECT_EQ(database_open_count(), 1) << "the first statement opened the file";
    object_header *result = call("select", base(), "SELECT * FROM t ORDER BY r DESC");
    EXPECT_EQ(log, "SELECT * FROM t ORDER BY r DESC\n");
    ASSERT_NE(result, nullptr);
    rows_text rows = rows_of(result);
    // Integers come back as int32 from their low 32 bits: 5000000000 - 4294967296 = 705032704.
    // Sorting by r downwards puts the row with 2.5 first, and the two UTF-8 bytes of the accented
    // letter become one character, \xe9.
    rows_text expected = {
        {{"i", "int32:1"}, {"r", "real64:2.5"}, {"s", "string:one"}, {"n", "string:(null)"}},
        {{"i", "int32:705032704"}, {"r", "real64:-0.125"}, {"s", "string:caf\\xe9"}, {"n", "string:(null)"}},
    };
    EXPECT_EQ(rows, expected);
}

TEST_F(sqlite_test, select_runs_several_statements_into_one_result)
{
    call("exec", base(), "CREATE TABLE a(x); INSERT INTO a VALUES(1); INSERT INTO a VALUES(2)");
    object_header *result =
        call("select", base(), "SELECT x FROM a WHERE x = 1; SELECT x * 10 AS y FROM a WHERE x = 2;");
    ASSERT_NE(result, nullptr);
    // The rows of both statements land in one array in the order the statements ran, and each row
    // keeps its own column names: the second gives y = 2 * 10 = 20.
    rows_text expected = {{{"x", "int32:1"}}, {{"y", "int32:20"}}};
    EXPECT_EQ(rows_of(result), expected);
    result = call("select", base(), "SELECT x FROM a WHERE x > 5");
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(rows_of(result).empty()) << "no rows is an empty result, not a failure";
}

TEST_F(sqlite_test, failures_give_their_messages_and_no_result)
{
    // The value is a blob, a type select refuses for SQLite; the "SELECT x FROM b" row below
    // relies on it.
    call("exec", base(), "CREATE TABLE b(x); INSERT INTO b VALUES(x'0102')");
    // exec reports its failures on the log and select on the error channel, so each row fills one
    // of the two parts. In the last row the first statement succeeds, yet its row must not come
    // back once the second fails.
    struct row {
        const char *method;
        const char *text;
        const char *log_part;   // in the log, or ""
        const char *error_part; // in the error channel, or ""
    } rows[] = {
        {"exec", "NOT SQL", "err: Unable to execute statement(s): near \"NOT\": syntax error.\n", ""},
        {"exec", "INSERT INTO absent VALUES(1)",
         "err: Unable to execute statement(s): no such table: absent.\n", ""},
        {"select", "SELEC 1", "", "err: Unable to execute prepare: near \"SELEC\": syntax error."},
        {"select", "SELECT x FROM b", "", "Unsupported key type"},
        {"select", "SELECT 1; SELECT * FROM missing", "",
         "err: Unable to execute prepare: no such table: missing."},
    };
    for (const row &r : rows) {
        // Cleared for each row, since the check below wants exactly one error from this call.
        errors_seen.clear();
        object_header *result = call(r.method, base(), r.text);
        EXPECT_EQ(result, nullptr) << r.text;
        if (*r.log_part) {
            EXPECT_NE(log.find(r.log_part), std::string::npos) << r.text << "\n" << log;
        }
        if (*r.error_part) {
            ASSERT_EQ(errors_seen.size(), 1u) << r.text;
            EXPECT_EQ(errors_seen[0], r.error_part);
        } else {
            EXPECT_TRUE(errors_seen.empty()) << r.text;
        }
    }
}

TEST_F(sqlite_test, a_failing_statement_stops_exec_before_the_rest)
{
    call("exec", base(), "CREATE TABLE c(x UNIQUE); INSERT INTO c VALUES(1)");
    // The first insert breaks the UNIQUE rule, so the second must not run although it is valid by
    // itself. The table then still holds the single value 1.
    call("exec", base(), "INSERT INTO c VALUES(1); INSERT INTO c VALUES(2)");
    rows_text expected = {{{"x", "int32:1"}}};
    EXPECT_EQ(rows_of(call("select", base(), "SELECT x FROM c")), expected);
}

// A row the file refuses is never lost silently: exec logs the cause the
// file gave, and that line holds none of the row's values.
TEST_F(sqlite_test, a_refused_statement_logs_its_cause_without_the_values)
{
    call("exec", base(),
         "CREATE TABLE u(k UNIQUE, v CHECK(v > 0) NOT NULL); INSERT INTO u VALUES('kept', 1)");
    struct row {
        const char *text, *error_line;
    } rows[] = {
        {"INSERT INTO u VALUES('kept', 2)",
         "err: Unable to execute statement(s): UNIQUE constraint failed: u.k.\n"},
        {"INSERT INTO u VALUES('other', -5)",
         "err: Unable to execute statement(s): CHECK constraint failed: v > 0.\n"},
        {"INSERT INTO u VALUES('other', NULL)",
         "err: Unable to execute statement(s): NOT NULL constraint failed: u.v.\n"},
        {"INSERT INTO u VALUES('next', 3); INSERT INTO u VALUES('next', 4)",
         "err: Unable to execute statement(s): UNIQUE constraint failed: u.k.\n"},
    };
    for (const row &r : rows) {
        call("exec", base(), r.text);
        // The whole log is compared, not searched, so any extra text in the error line would fail.
        // The statement's values do appear in the info line, which repeats the statement as
        // written; the cause line names the columns or the rule.
        EXPECT_EQ(log, std::string("info: ") + r.text + "\n" + r.error_line);
    }
    // In the last case the first insert succeeds before the second is refused, so "next" is stored
    // once, with 3. Ordering by rowid gives the order of insertion.
    rows_text expected = {{{"k", "string:kept"}}, {{"k", "string:next"}}};
    EXPECT_EQ(rows_of(call("select", base(), "SELECT k FROM u ORDER BY rowid")), expected);
}

TEST_F(sqlite_test, tables_lists_tables_and_views_in_order)
{
    // The names are made out of order and of mixed kinds: a view, a temporary table and an
    // ordinary one must come back sorted together, and the index must be left out.
    call("exec", base(),
         "CREATE TABLE zeta(x); CREATE VIEW alpha AS SELECT 1; CREATE TEMP TABLE mid(y); CREATE INDEX i ON "
         "zeta(x)");
    object_header *result = call("tables", base());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(names_of(result), (std::vector<std::string>{"alpha", "mid", "zeta"}));
}

TEST_F(sqlite_test, open_closes_the_old_file_and_close_lets_the_next_statement_reopen)
{
    call("exec", base(), "CREATE TABLE first(x)");
    // Changing the field does not touch the open connection. The call of "open" then closes the
    // first file and opens the second, so the count stays at one.
    set_text(&db->filename, at("second.db"));
    call("open", base());
    EXPECT_EQ(database_open_count(), 1);
    EXPECT_EQ(names_of(call("tables", base())), std::vector<std::string>{}) << "the new file is empty";
    call("close", base());
    EXPECT_EQ(database_open_count(), 0);
    EXPECT_EQ(db->base.sqlite, nullptr);
    // The object still names second.db, so the statement reopens that file, and the list below
    // holds "again" but not "first".
    call("exec", base(), "CREATE TABLE again(x)");
    EXPECT_EQ(database_open_count(), 1);
    EXPECT_EQ(names_of(call("tables", base())), std::vector<std::string>{"again"});
}

TEST_F(sqlite_test, an_empty_name_fails_quietly_and_a_bad_path_is_logged)
{
    database_sqlite_object *unnamed = sqlite("");
    call("exec", &unnamed->base, "CREATE TABLE x(y)");
    // The log holds the statement and no error line after it: without a file name exec gives up
    // silently, and select and tables return null.
    EXPECT_EQ(log, "info: CREATE TABLE x(y)\n");
    EXPECT_EQ(call("select", &unnamed->base, "SELECT 1"), nullptr);
    EXPECT_EQ(call("tables", &unnamed->base), nullptr);

    // SQLite creates a missing file but not missing folders, so this open has to fail. A failed
    // open must not count as an open database.
    database_sqlite_object *lost = sqlite(at("no/such/folder/x.db"));
    call("open", &lost->base);
    EXPECT_EQ(log,
              "err: Unable to open \"" + at("no/such/folder/x.db") + "\": unable to open database file.\n");
    EXPECT_EQ(database_open_count(), 0);
}

TEST_F(sqlite_test, a_null_object_does_nothing)
{
    call("exec", nullptr, "CREATE TABLE x(y)");
    // Not even the info line is written, so the null check comes before the statement is logged.
    EXPECT_EQ(log, "");
    EXPECT_EQ(call("select", nullptr, "SELECT 1"), nullptr);
    EXPECT_EQ(call("tables", nullptr), nullptr);
}

TEST_F(sqlite_test, close_all_and_release_leave_no_open_database)
{
    database_sqlite_object *other = sqlite(at("other.db"));
    call("open", base());
    call("open", &other->base);
    EXPECT_EQ(database_open_count(), 2);
    database_close_all();
    EXPECT_EQ(database_open_count(), 0);
    EXPECT_EQ(db->base.sqlite, nullptr);
    // Closing everything does not spoil the objects: one of them can open its file again
    // afterwards.
    call("open", &other->base);
    EXPECT_EQ(database_open_count(), 1);
    // Index 0 is the object made in SetUp and index 1 is "other". It is taken out before the
    // release so that TearDown does not free it again.
    made.erase(made.begin() + 1);
    release(&other->base);
    EXPECT_EQ(database_open_count(), 0) << "a released database leaves the list";
}

TEST_F(sqlite_test, statement_text_is_run_as_written_and_quotes_stay_data)
{
    // Two quotes inside an SQL string stand for one. The semicolons and the dashes are inside the
    // string, so they must neither split the statement nor start a comment; the select would fail
    // if the table had been dropped.
    call("exec", base(), "CREATE TABLE q(s TEXT); INSERT INTO q VALUES('it''s; DROP TABLE q; --')");
    rows_text expected = {{{"s", "string:it's; DROP TABLE q; --"}}};
    EXPECT_EQ(rows_of(call("select", base(), "SELECT s FROM q")), expected);
}

// ---- MySQL (MariaDB) on loopback ----

std::string mysql_dir;
// Zero means there is no server to stop. The server's state is kept outside the fixture because it
// is started once for the suite, while a fixture object is made for each test.
pid_t mysql_pid = 0;
uint16_t mysql_port = 0;
// Any text here makes the MySQL tests skip with it as the reason; empty means the server is up.
std::string mysql_skip_reason;

// Binding with port 0 lets the system pick a free port, and getsockname reads which one. The
// socket is closed so that the server can bind the port itself. Returns 0 if either call fails.
uint16_t free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool program_exists(const char *path)
{
    return access(path, X_OK) == 0;
}

// Starts a program in a child process with its output appended to log_file. The first argument
// must be a full path, since execv does not search PATH. The parent returns at once with the
// process id and has to wait for the child itself.
pid_t run(const std::vector<std::string> &argv, const std::string &log_file)
{
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(log_file.c_str(), "a", stdout);
        FILE *err = freopen(log_file.c_str(), "a", stderr);
        (void) out;
        (void) err;
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached when execv failed. _exit ends the child without running the exit handlers or
        // flushing the buffers it inherited from the test program, and 127 shows up as a failed
        // status in waitpid.
        _exit(127);
    }
    return pid;
}

struct mysql_test : database_fixture {
    // Prepares a data folder, starts the server on it and waits until it is ready. Each early
    // return leaves a reason behind, so the tests skip instead of failing on a machine without a
    // usable server.
    static void SetUpTestSuite()
    {
        database_fixture::SetUpTestSuite();
        const char *install = "/usr/bin/mariadb-install-db", *server = "/usr/sbin/mariadbd";
        if (!program_exists(install) || !program_exists(server)) {
            mysql_skip_reason = "the MariaDB server programs are not installed";
            return;
        }
        std::string base = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        std::string templ = base + "/database_mysql_XXXXXX";
        if (!mkdtemp(templ.data())) {
            mysql_skip_reason = "no temporary folder";
            return;
        }
        mysql_dir = templ;
        std::string data = mysql_dir + "/data", sock = mysql_dir + "/sock", log = mysql_dir + "/log";
        // The server refuses to run as root unless told so by name, so the user is passed
        // explicitly.
        std::string user = getuid() == 0 ? "root" : (getenv("USER") ? getenv("USER") : "root");
        int status = 0;
        pid_t p = run({install, "--no-defaults", "--datadir=" + data,
                       "--auth-root-authentication-method=normal", "--user=" + user},
                      log);
        // The install program fills the data folder the server reads at its start, so it must have
        // finished before the server is launched.
        waitpid(p, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            mysql_skip_reason = "mariadb-install-db failed (see " + log + ")";
            return;
        }
        mysql_port = free_port();
        mysql_pid = run({server, "--no-defaults", "--datadir=" + data, "--socket=" + sock,
                         "--port=" + std::to_string(mysql_port), "--bind-address=127.0.0.1",
                         "--skip-networking=0", "--user=" + user, "--skip-grant-tables=0"},
                        log);
        // The appearance of the socket file is taken as the sign that the server is up. The steady
        // clock keeps the limit of 60 seconds independent of changes to the system time.
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        struct stat st;
        while (stat(sock.c_str(), &st) != 0 && std::chrono::steady_clock::now() < limit) {
            // A server that died early ends the wait at once. Its id is set to zero because
            // waitpid has reaped it, and the id could by then belong to another process when
            // TearDownTestSuite sends its signal.
            if (waitpid(mysql_pid, &status, WNOHANG) == mysql_pid) {
                mysql_pid = 0;
                break;
            }
            sleep_ms(50);
        }
        // After a timeout the id is kept, so the tests skip but the server is still stopped at the
        // end of the suite.
        if (!mysql_pid || stat(sock.c_str(), &st) != 0)
            mysql_skip_reason = "the MariaDB server did not start";
    }
    static void TearDownTestSuite()
    {
        if (mysql_pid > 0) {
            // The server is asked to shut down and waited for before its folder is deleted, so it
            // is not writing files there during the removal.
            kill(mysql_pid, SIGTERM);
            int status;
            waitpid(mysql_pid, &status, 0);
            mysql_pid = 0;
        }
        if (!mysql_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mysql_dir, ignored);
        }
    }

    database_mysql_object *root = nullptr;

    void SetUp() override
    {
        // The skip returns before the base SetUp has run, so TearDown makes the same check: it is
        // called after a skip too, when root is still null.
        if (!mysql_skip_reason.empty()) GTEST_SKIP() << mysql_skip_reason;
        database_fixture::SetUp();
        root = connect("root", "", "");
        // root names no database, so it can connect before test_db exists and can drop it at the
        // end. This exec also opens the connection that the next line counts.
        call("exec", &root->base, "CREATE DATABASE IF NOT EXISTS test_db");
        ASSERT_EQ(database_open_count(), 1) << log;
    }
    void TearDown() override
    {
        if (!mysql_skip_reason.empty()) return;
        call("exec", &root->base, "DROP DATABASE IF EXISTS test_db");
        database_fixture::TearDown();
    }
    // Fills in the fields without contacting the server; the connection is made by the first
    // statement or by "open". Empty arguments leave their field untouched.
    database_mysql_object *connect(const std::string &user, const std::string &password,
                                   const std::string &name)
    {
        auto *m = reinterpret_cast<database_mysql_object *>(make(DATABASE_MYSQL_TYPE_ID));
        set_text(&m->host, "127.0.0.1");
        set_text(&m->user, user);
        if (!password.empty()) set_text(&m->password, password);
        if (!name.empty()) set_text(&m->name, name);
        m->port = mysql_port;
        return m;
    }
};

TEST_F(mysql_test, exec_runs_several_statements_and_select_converts_each_field_type)
{
    database_mysql_object *db = connect("root", "", "test_db");
    // The values are chosen so that a wrong width or sign would show: 250 read as a signed byte
    // would be -6, and 4000000000 does not fit a signed 32-bit integer. The blob starts with a
    // zero byte, which must not end the string.
    call("exec", &db->base,
         "CREATE TABLE t(a TINYINT, b TINYINT UNSIGNED, c SMALLINT, d SMALLINT UNSIGNED, e INT, f INT "
         "UNSIGNED,"
         " g MEDIUMINT, h BIGINT, i BIGINT UNSIGNED, j FLOAT, k DOUBLE, l VARCHAR(20), m TEXT, n BLOB, o "
         "CHAR(3));"
         "INSERT INTO t VALUES(-5, 250, -300, 65000, -70000, 4000000000, -8000000, -5000000000,"
         " 18000000000000000000, 1.5, -2.25, 'caf\xc3\xa9', 'long text', x'00ff41', 'abc');"
         "INSERT INTO t (a) VALUES (NULL)");
    EXPECT_NE(log.find("info: 1 rows affected.\n"), std::string::npos) << log;
    // MySQL sorts nulls below other values, so the descending order puts the full row first and
    // the row of nulls second.
    object_header *result = call("select", &db->base, "SELECT * FROM t ORDER BY a DESC");
    ASSERT_NE(result, nullptr) << log;
    rows_text rows = rows_of(result);
    ASSERT_EQ(rows.size(), 2u);
    std::map<std::string, std::string> first = {
        {"a", "int8:-5"},          {"b", "uint8:250"},          {"c", "int16:-300"},
        {"d", "uint16:65000"},     {"e", "int32:-70000"},       {"f", "uint32:4000000000"},
        {"g", "int32:-8000000"},   {"h", "int64:-5000000000"},  {"i", "uint64:18000000000000000000"},
        {"j", "real32:1.5"},       {"k", "real64:-2.25"},       {"l", "string:caf\\xe9"},
        {"m", "string:long text"}, {"n", "string:\\x00\\xffA"}, {"o", "string:abc"},
    };
    EXPECT_EQ(rows[0], first);
    EXPECT_EQ(rows[1]["a"], "int8:0") << "a null number reads 0";
    EXPECT_EQ(rows[1]["l"], "string:(null)");
    EXPECT_EQ(rows[1]["n"], "string:(null)");
}

TEST_F(mysql_test, a_datetime_column_makes_select_fail_and_the_connection_stays_usable)
{
    database_mysql_object *db = connect("root", "", "test_db");
    call("exec", &db->base, "CREATE TABLE d(x DATETIME); INSERT INTO d VALUES('2024-01-02 03:04:05')");
    // The second select matters: its result is still waiting when the first one fails. It has to
    // be read off the connection, or the server's client library would refuse the next statement.
    EXPECT_EQ(call("select", &db->base, "SELECT x FROM d; SELECT 1 AS one"), nullptr);
    ASSERT_EQ(errors_seen.size(), 1u);
    EXPECT_EQ(errors_seen[0], "err: Unsupported key type, giving up.");
    rows_text expected = {{{"one", "int32:1"}}};
    object_header *again = call("select", &db->base, "SELECT 1 AS one");
    ASSERT_NE(again, nullptr) << log;
    EXPECT_EQ(rows_of(again), expected);
}

TEST_F(mysql_test, select_gathers_the_rows_of_every_result_and_counts_the_others)
{
    database_mysql_object *db = connect("root", "", "test_db");
    call("exec", &db->base, "CREATE TABLE r(x INT)");
    object_header *result =
        call("select", &db->base,
             "INSERT INTO r VALUES(7),(8); SELECT x FROM r ORDER BY x; SELECT x + 1 AS y FROM r WHERE x = 8");
    ASSERT_NE(result, nullptr) << log;
    EXPECT_NE(log.find("info: 2 rows affected.\n"), std::string::npos) << log;
    // The insert adds no row to the result, just its count of 2 to the log. The column x is an
    // int32, but MySQL computes x + 1 as a 64-bit integer, hence int64:9.
    rows_text expected = {{{"x", "int32:7"}}, {{"x", "int32:8"}}, {{"y", "int64:9"}}};
    EXPECT_EQ(rows_of(result), expected);
}

TEST_F(mysql_test, tables_and_statement_failures)
{
    database_mysql_object *db = connect("root", "", "test_db");
    call("exec", &db->base, "CREATE TABLE beta(x INT); CREATE TABLE alpha(y INT)");
    object_header *names = call("tables", &db->base);
    ASSERT_NE(names, nullptr) << log;
    EXPECT_EQ(names_of(names), (std::vector<std::string>{"alpha", "beta"}));
    call("exec", &db->base, "NOT SQL");
    // The first check says the error is not at the very start of the log, the second that it is
    // there: something is logged ahead of it.
    EXPECT_EQ(log.rfind("err: Unable to execute statement(s): You have an error in your SQL syntax", 0),
              std::string::npos);
    EXPECT_NE(log.find("err: Unable to execute statement(s): You have an error in your SQL syntax"),
              std::string::npos)
        << log;
    // Unlike SQLite, a statement that fails in select is reported here on the log and not on the
    // error channel.
    EXPECT_EQ(call("select", &db->base, "SELECT * FROM missing"), nullptr);
    EXPECT_NE(log.find("err: Unable to execute statement(s): Table 'test_db.missing' doesn't exist.\n"),
              std::string::npos)
        << log;
}

TEST_F(mysql_test, a_refused_login_is_logged_without_the_password)
{
    call("exec", &root->base,
         "CREATE USER IF NOT EXISTS 'tester'@'127.0.0.1' IDENTIFIED BY 's3cret-word'; GRANT ALL ON test_db.* "
         "TO "
         "'tester'@'127.0.0.1'");
    // A good login comes first and must log nothing, which shows that the account works and that
    // the later refusal is due to the password.
    database_mysql_object *good = connect("tester", "s3cret-word", "test_db");
    call("open", &good->base);
    EXPECT_EQ(log, "");
    EXPECT_NE(good->base.mysql, nullptr);
    database_mysql_object *bad = connect("tester", "wrong-word", "test_db");
    call("open", &bad->base);
    EXPECT_EQ(
        log.rfind("err: Unable to open \"test_db\" on \"127.0.0.1\": Access denied for user 'tester'", 0), 0u)
        << log;
    EXPECT_EQ(log.find("wrong-word"), std::string::npos);
    EXPECT_EQ(bad->base.mysql, nullptr);
    // Accounts belong to the server and not to test_db, so dropping the database in TearDown would
    // leave this one in place.
    call("exec", &root->base, "DROP USER 'tester'@'127.0.0.1'");
}

} // namespace
