/*
 * Checks the code generator from script source to running program. Most tests hand a small source
 * to the fixture, which parses it, runs the type pass, generates code into one shared buffer and
 * turns that buffer into a text listing that is compared with an expected one. A few build syntax
 * trees by hand instead. A derived fixture also runs the code on the machine and looks at
 * variables, string reference counts, the stack pointer and the timed queue. Messages, scopes,
 * symbols and the static area are shared state, so each compile has to be reset before the next
 * case reuses the same names.
 */
#include "engine/compiler/codegen.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/library/color.h"
#include "engine/compiler/lexer.h"
#include "engine/log.h"
#include "engine/compiler/parser.h"
#include "engine/library/regex_class.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/compiler/typepass.h"
#include "engine/machine/timers.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include "support/vm_asm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Error texts in the order they were reported. The handler is a plain function and cannot reach a
// fixture member, so the list is global; SetUp and the table loops clear it to keep one case's
// errors out of the next.
std::vector<std::string> messages;
void capture_message(const char *text)
{
    // push_back builds a std::string from the pointer, so the reporter's buffer may be reused
    // after the handler returns.
    messages.push_back(text);
}

int32_t A(const char *name)
{
    return atom_intern_name(name);
}

// Gives the attach hook an address that a listing can label. Listing tests do not run their code,
// so the empty body is never entered there, and the fixture that runs code clears the hook.
void native_attach() {}

// --- Tree builders for the shapes the parser does not make ---

syntax_node *make(int32_t kind, std::initializer_list<syntax_node *> children, int32_t op = 0)
{
    // The node is created with exactly as many child slots as the list has entries, and the loop
    // then fills them in order.
    syntax_node *n = syntax_node_new(kind, int32_t(children.size()));
    int32_t i = 0;
    for (syntax_node *c : children) n->children[i++] = c;
    n->op = op;
    return n;
}

// Builds an identifier that is already resolved: name, type and symbol come from the record, which
// stands in for the lookup the parser would have done.
syntax_node *name(symbol_record *s)
{
    syntax_node *n = syntax_node_new(NODE_IDENTIFIER, 0);
    n->atom = s->name;
    n->type = s->type;
    n->symbol = s;
    return n;
}

syntax_node *u32(uint32_t v)
{
    return node_new_literal(TYPE_UINT32, v);
}
// The node keeps its own reference on the text, so the one made here is given back before
// returning. The tree is then the sole holder until code generation adds the reference of an
// instruction.
syntax_node *str(const char *text)
{
    wstring *w = wstring_from_utf8(text);
    syntax_node *n = node_new_string_literal(w);
    wstring_free(w);
    return n;
}

// Child order matters: target first, value second, the same order as in the script text.
syntax_node *assign(syntax_node *t, syntax_node *v)
{
    return make(NODE_ASSIGNMENT, {t, v}, ASSIGN_SET);
}

// A registered property of the element before it in a chain (kind 22).
syntax_node *field(const char *property, type_id type, int32_t offset)
{
    syntax_node *n = syntax_node_new(NODE_FIELD_ACCESS, 0);
    n->atom = A(property);
    n->type = type;
    // The byte offset travels in the literal's value. With offset 1 on a variable whose address is
    // in r8, the read comes out as LOAD_MEM uint8 r9, r8, 1.
    n->literal.value = uint64_t(offset);
    return n;
}

// Wraps a statement sequence as a one-child file root, the shape that both the type pass and the
// generator are given for a parsed source.
syntax_node *file(syntax_node *statements)
{
    syntax_node *root = make(NODE_FILE_ROOT, {statements});
    root->literal.file_name = "test.t";
    return root;
}

// Memory instructions whose k is a property name (base register r6).
bool by_name(const opcode_instruction &ins)
{
    // The operand that holds the base differs by direction. A load writes its result to a, so the
    // base is in b, as in LOAD_MEM uint8 r8, r6, @nocase. A store or an in-place change has the
    // base in a, as in STORE_MEM uint8 r6, r8, @nocase. An opcode missing here would show its
    // property as a bare atom number, which depends on the order names were interned.
    switch (ins.op) {
        case OP_LOAD_MEM:
        case OP_ADDR_MEM: return ins.b == CODEGEN_SELF_REGISTER;
        case OP_ADD_MEM:
        case OP_SUB_MEM:
        case OP_INC_MEM:
        case OP_DEC_MEM:
        case OP_STORE_MEM:
        case OP_TWEEN:
        case OP_SET_AT: return ins.a == CODEGEN_SELF_REGISTER;
        default: return false;
    }
}

// --- The fixture ---

class codegen_test : public ::testing::Test
{
  protected:
    // Trees owned by the test; TearDown frees each one separately.
    std::vector<syntax_node *> roots;  // built by hand
    // Trees in the order they were parsed. reset_compiles depends on that order, because the last
    // one is released together with the symbols.
    std::vector<syntax_node *> parsed; // parsed from source
    // Maps a native's address to a fixed label, since addresses change from one build or run to
    // another and could not appear in an expected listing.
    std::map<uint64_t, std::string> natives;
    symbol_record *system = nullptr;
    byte_buffer *code = nullptr;
    // True while the global scope pushed by SetUp is still in place. The first parse pops that
    // scope and clears the flag, so TearDown does not pop it a second time.
    bool own_scope = false;
    // lex_begin is given a pointer into this string. As a member it outlives parse, and it stays
    // unchanged until the next parse replaces it.
    std::u16string source_text;

    void SetUp() override
    {
        // A function-local static is initialized once per process, so the lexer, symbol table and
        // classes are set up a single time however many tests run. The baseline has to be marked
        // after the classes are registered, because a later reset drops the symbols made since the
        // mark and would otherwise take the classes along.
        static bool baseline = [] {
            lexer_init();
            symbols_init();
            register_all_classes();
            parser_mark_baseline();
            return true;
        }();
        (void) baseline;
        register_all_classes(); // again in the empty registry each suite starts with
        parser_init();
        set_error_message_handler(capture_message);
        messages.clear();
        lex_state.error_count = 0;
        // The scope comes before any declaration. Resetting the globals makes storage start again
        // at offset 0, which the offsets in the expected listings rely on.
        scope_push_global();
        symbols_reset_globals();
        own_scope = true;
        // The hook's address becomes the operand of the CALL_NATIVE that follows each NEW, and the
        // label on the next line turns it into the word attach in the listings.
        codegen_attach_child_native = native_attach;
        label_native(native_attach, "attach");
        // Must stay the first declaration: object declarations load their default owner with
        // LOAD_MEM object r6, r3, 0, so offset 0 has to hold this variable.
        system = declare_variable(A("system"), TYPE_OBJECT); // the first variable of static area 1
        code = buffer_new();
    }

    void TearDown() override
    {
        // The buffer goes first, while the trees still exist. The code holds its own references on
        // string immediates, and freeing it gives those back before the literals are released.
        vm_code_free(code);
        for (syntax_node *r : roots) node_free_tree(r);
        reset_compiles();
        if (own_scope) scope_pop();
        // Both hooks are process-wide, so they are cleared to keep them from reaching into
        // whatever test runs next.
        codegen_attach_child_native = nullptr;
        set_error_message_handler(nullptr);
    }

    void label_native(native_function f, const char *label)
    {
        // The conversion through uintptr_t gives the same 64-bit number that the decoder puts in
        // the immediate of a CALL_NATIVE, which is the key listing_of looks up.
        natives[uint64_t(reinterpret_cast<uintptr_t>(f))] = label;
    }
    void label_method(const char *method, type_id cls, const char *label)
    {
        // A failed ASSERT returns from this helper alone, so the calling test carries on. Its
        // listings then show nothing where the label should be, because a lookup of an unknown
        // address yields an empty string.
        const method_descriptor *m = find_method(A(method), cls);
        ASSERT_NE(m, nullptr) << method;
        label_native(m->native, label);
    }

    symbol_record *var(const char *n, type_id type) { return declare_variable(A(n), type); }

    // Types and generates hand-built statements.
    std::string generate(syntax_node *statements, bool *ok = nullptr)
    {
        // The root is handed to roots before it is type checked, so TearDown frees it whatever the
        // later steps report. The result of the type pass is not returned; ok reflects code
        // generation alone.
        syntax_node *root = file(statements);
        roots.push_back(root);
        typecheck_node(root);
        return generate_root(root, ok);
    }

    // A fresh generation's listing.
    std::string generate_root(syntax_node *root, bool *ok)
    {
        // Emptying the buffer first makes every listing start at 0000 and gives back the string
        // references of the code that was there.
        vm_code_truncate(code, 0);
        // A failed generation removes its own output, so with the buffer emptied beforehand the
        // listing returned for a failure is the empty string.
        bool done = compile_generate_code(root, code);
        if (ok) *ok = done;
        return listing_of(code);
    }

    // The disassembly with string immediates as their text, natives by
    // label, property keys and object tags as @name.
    std::string listing_of(const byte_buffer *buffer)
    {
        std::string text;
        opcode_instruction ins;
        for (int32_t at = 0, n; at < buffer->length; at += n) {
            // The decoder returns the instruction's length, and the loop advances by it.
            // Instructions vary in size: RET takes one byte, PUSH four, and LOAD_IMM eight for an
            // int32 but twelve for a string.
            n = opcode_decode(buffer->data, buffer->length, at, &ins);
            // A length of zero or less would leave the loop standing on the same offset or move it
            // back, so the listing stops here with a visible mark that makes the comparison fail.
            if (n <= 0) return text + "?? bad code\n";
            std::string line = vm_disasm_instruction(ins, at);
            // A string immediate is a pointer, so the number after the last comma is replaced by
            // the quoted text it points to. LOAD_IMM string r8, r0, followed by an address becomes
            // LOAD_IMM string r8, r0, "x".
            if (opcode_format_of(ins.op) == OPF_IMM && ins.type == KIND_STRING)
                line = line.substr(0, line.rfind(", ") + 2) + '"' +
                       wstring_to_utf8(reinterpret_cast<const wstring *>(uintptr_t(ins.imm))) + '"';
            // An unlabelled native leaves an empty operand, because the map's index operator
            // inserts an empty string for a missing key.
            if (ins.op == OP_CALL_NATIVE) line = line.substr(0, line.rfind(", ") + 2) + natives[ins.imm];
            // The class id stands last in the line. Its digits are cut off by length and the
            // type's name put in their place, which must happen before the tag is handled: the tag
            // is then followed by a comma and can be found as such.
            if (ins.op == OP_NEW) {
                std::string cls = ", " + std::to_string(ins.class_id);
                line = line.substr(0, line.size() - cls.size()) + ", " +
                       wstring_to_utf8(type_name(ins.class_id));
            }
            // A key of 0 with base r6 is no property: after an INDEX, r6 holds an element's
            // address and the access reads LOAD_MEM int32 r8, r6, 0. Such lines keep their number.
            if (ins.op == OP_NEW || (by_name(ins) && ins.k != 0)) {
                std::string key = ", " + std::to_string(ins.k);
                // The trailing comma keeps a short key from matching the start of a longer number,
                // for example 12 inside 123. When the key ends the line, as in a plain store,
                // there is no comma, and the check below compares the end of the line instead.
                size_t at_key = line.find(key + ",");
                if (at_key == std::string::npos && line.size() >= key.size() &&
                    line.compare(line.size() - key.size(), key.size(), key) == 0)
                    at_key = line.size() - key.size();
                if (at_key != std::string::npos)
                    line.replace(at_key, key.size(), ", @" + std::string(wstring_to_utf8(atom_text(ins.k))));
            }
            // The marker needs at most eight hex digits, a colon, a space and the terminator, 11
            // bytes in all, so 16 are enough for any offset.
            char marker[16];
            snprintf(marker, sizeof marker, "%04x: ", uint32_t(at));
            text += marker + line + "\n";
        }
        return text;
    }

    // Parses the source as a start file is parsed: a global scope of its own
    // with the system and program objects first.
    syntax_node *parse(const char *source)
    {
        // Runs at most once per test. The scope from SetUp already holds its own system object,
        // and the source needs a scope in which system and program come first.
        if (own_scope) scope_pop();
        own_scope = false;
        parser_reset();
        lex_state.error_count = 0;
        scope_push_global();
        symbols_reset_globals();
        // These two objects take offsets 0 and 8, each being 8 bytes wide, which is why the first
        // variable of a parsed source is at offset 16 in the listings. Hand-built trees have
        // system alone, and their first variable is at 8.
        system = declare_variable(A("system"), TYPE_OBJECT);
        declare_variable(A("program"), TYPE_OBJECT);
        // The added newline ends the last statement even when a source comes without one.
        std::string text = std::string(source) + "\n";
        source_text = to_utf16(text);
        lex_begin(source_text.c_str(), "test.t");
        next_token();
        // The root has a single child slot, and parse_program receives that slot's address so it
        // can put the statement sequence straight into the tree.
        syntax_node *root = syntax_node_new(NODE_FILE_ROOT, 1);
        root->literal.file_name = "test.t";
        parse_program(&root->children[NODE_LEFT]);
        if (lex_state.error_count == 0) root->symbol = symbol_file_root();
        // Comes after the whole source has been read, because a method may be declared later than
        // its first call, as with later(2) in the call listings.
        symbols_report_unresolved();
        // The tree is recorded even when parsing reported errors, so reset_compiles releases it in
        // that case too.
        parsed.push_back(root);
        return root;
    }

    // Parse, type pass and code generation of a source that must parse.
    std::string compile(const char *source, bool *ok = nullptr)
    {
        syntax_node *root = parse(source);
        // A syntax error means the test's own source is wrong. It is recorded as a failure, but
        // the function still returns, so a table loop can go on to its next case.
        if (lex_state.error_count != 0) {
            if (ok) *ok = false;
            ADD_FAILURE() << "parse failed: " << (messages.empty() ? "" : messages[0]);
            return "";
        }
        // Code is generated even if the type pass fails. generate_root writes ok, so the verdict
        // of the type pass has to be applied afterwards or a successful generation would overwrite
        // it.
        bool typed = compile_check_types(root);
        std::string listing = generate_root(root, ok);
        if (!typed && ok) *ok = false;
        return listing;
    }

    // Forgets the compiles made so far (symbols, class members, trees).
    void reset_compiles()
    {
        // parsed.back() on an empty vector is undefined, and tests with hand-built trees have
        // nothing to forget, so this returns early.
        if (parsed.empty()) return;
        // Stops one short of the end: with three compiles, trees 0 and 1 are freed here and tree 2
        // goes with the symbols in the next call.
        for (size_t i = 0; i + 1 < parsed.size(); i++) parser_free_tree(parsed[i]);
        parser_reset_all(parsed.back()); // every symbol since the baseline, once
        parsed.clear();
    }

    // Compiles each case and compares its listing.
    template <size_t N>
    void expect_listings(const struct golden (&cases)[N]);
};

// A source and the exact code it compiles to.
struct golden {
    // Shown through SCOPED_TRACE when the case fails.
    const char *what;
    const char *source;
    // The full text of the listing, offsets and jump distances included. One instruction more or
    // less therefore changes the lines after it as well.
    const char *listing;
};

// N is deduced from the table passed in, so a case added to a table is picked up without a count
// to maintain.
template <size_t N>
void codegen_test::expect_listings(const golden (&cases)[N])
{
    for (const golden &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        // Starts as false, so a compile that never reports a result cannot pass.
        bool ok = false;
        EXPECT_EQ(compile(c.source, &ok), c.listing);
        EXPECT_TRUE(ok);
        // The streamed part is evaluated only when the expectation fails, that is when the list
        // has an entry, so messages[0] is never read from an empty list.
        EXPECT_TRUE(messages.empty()) << messages[0];
        // Drops the case's symbols, so the next source can declare the same names and gets its
        // storage from offset 16 again.
        reset_compiles();
    }
}

// --- Assignments to every storage area ---

const golden storage_cases[] = {
    {"static area 1, the value converted to the target's type; zero costs no register",
     "int32 x = 5\n"
     "int64 y\n"
     "y -= x\n",
     "0000: LOAD_IMM int32 r8, r0, 5\n"
     "0008: STORE_MEM int32 r3, r8, 16\n"
     "0010: STORE_MEM int64 r3, r0, 20\n"
     "0018: LOAD_MEM int32 r8, r3, 16\n"
     "0020: TO_INT64 int32 r8, r0\n"
     "0024: SUB_MEM int64 r3, r8, 20\n"},
    {"static area 2: a variable of an instance body",
     "instance object box\n"
     "  int32 n\n"
     "  n = 3\n"
     "end\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @box, object\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: STORE_MEM int32 r4, r0, 0\n"
     "0038: LOAD_IMM int32 r8, r0, 3\n"
     "0040: STORE_MEM int32 r4, r8, 0\n"},
    {"method frame: a parameter and a local",
     "method m(int32 p)\n"
     "  int32 l = p\n"
     "  p += 7\n"
     "end\n",
     "0000: JUMP none r0, r0, 65 ; -> 0041\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: SUB_IMM uint32 r7, r7, 4\n"
     "0018: LOAD_MEM int32 r8, r5, 8\n"
     "0020: STORE_MEM int32 r5, r8, -4\n"
     "0028: LOAD_IMM int32 r8, r0, 7\n"
     "0030: ADD_MEM int32 r5, r8, 8\n"
     "0038: MOVE uint32 r7, r5\n"
     "003c: POP uint32 r5, r0\n"
     "0040: RET\n"},
    {"properties by name; the object is loaded once until its variable changes",
     "regex r\n"
     "regex q\n"
     "r.nocase = 1\n"
     "r.pattern = \"x\"\n"
     "r = q\n"
     "r.nocase = 0\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @r, regex\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: LOAD_MEM object r6, r3, 0\n"
     "0038: PUSH object r6, r0\n"
     "003c: NEW object r8, r0, @q, regex\n"
     "0048: STORE_MEM object r3, r8, 24\n"
     "0050: PUSH object r8, r0\n"
     "0054: CALL_NATIVE none r0, r0, attach\n"
     "0060: LOAD_IMM uint8 r8, r0, 1\n"
     "0065: LOAD_MEM object r6, r3, 16\n"
     "006d: STORE_MEM uint8 r6, r8, @nocase\n"
     "0075: LOAD_IMM string r8, r0, \"x\"\n"
     "0081: STORE_MEM string r6, r8, @pattern\n"
     "0089: LOAD_MEM object r8, r3, 24\n"
     "0091: STORE_MEM object r3, r8, 16\n"
     "0099: LOAD_MEM object r6, r3, 16\n"
     "00a1: STORE_MEM uint8 r6, r0, @nocase\n"},
    {"the load is not reused where a branch joins",
     "regex r\n"
     "bool c\n"
     "if c\n"
     "  r.nocase = 1\n"
     "end if\n"
     "r.nocase = 0\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @r, regex\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: STORE_MEM uint8 r3, r0, 24\n"
     "0038: LOAD_MEM uint8 r8, r3, 24\n"
     "0040: BEQ uint8 r8, r0, 29 ; -> 005d\n"
     "0048: LOAD_IMM uint8 r8, r0, 1\n"
     "004d: LOAD_MEM object r6, r3, 16\n"
     "0055: STORE_MEM uint8 r6, r8, @nocase\n"
     "005d: LOAD_MEM object r6, r3, 16\n"
     "0065: STORE_MEM uint8 r6, r0, @nocase\n"},
    {"array elements: read, then the element address created",
     "int32 a[]\n"
     "int32 i\n"
     "a[i] = a[2] + 1\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @a, int32[]\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: STORE_MEM int32 r3, r0, 24\n"
     "0038: LOAD_IMM uint32 r8, r0, 2\n"
     "0040: LOAD_MEM object r6, r3, 16\n"
     "0048: INDEX uint32 r8, 0\n"
     "004c: LOAD_MEM int32 r8, r6, 0\n"
     "0054: LOAD_IMM int32 r9, r0, 1\n"
     "005c: ADD int32 r8, r9\n"
     "0060: LOAD_MEM int32 r9, r3, 24\n"
     "0068: LOAD_MEM object r6, r3, 16\n"
     "0070: INDEX int32 r9, 1\n"
     "0074: STORE_MEM int32 r6, r8, 0\n"},
    {"a braced list fills a new two-dimensional array",
     "int32 a[][]\n"
     "a = {{1, 2}, {3}}\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @a, int32[][]\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: LOAD_IMM int32 r8, r0, 1\n"
     "0038: LOAD_MEM object r6, r3, 16\n"
     "0040: INDEX int32 r0, 3\n"
     "0044: INDEX int32 r0, 1\n"
     "0048: STORE_MEM int32 r6, r8, 0\n"
     "0050: LOAD_IMM int32 r8, r0, 2\n"
     "0058: LOAD_MEM object r6, r3, 16\n"
     "0060: INDEX int32 r0, 3\n"
     "0064: LOAD_IMM int32 r9, r0, 1\n"
     "006c: INDEX int32 r9, 1\n"
     "0070: STORE_MEM int32 r6, r8, 0\n"
     "0078: LOAD_IMM int32 r8, r0, 3\n"
     "0080: LOAD_MEM object r6, r3, 16\n"
     "0088: LOAD_IMM int32 r9, r0, 1\n"
     "0090: INDEX int32 r9, 3\n"
     "0094: INDEX int32 r0, 1\n"
     "0098: STORE_MEM int32 r6, r8, 0\n"},
};

// Reading the tables: r0 is zero, r1 the clock, r3 and r4 the bases of static areas 1 and 2, r5
// the frame, r6 the object or element in use, r7 the stack pointer, and temporaries start at r8.
// Variables are packed without gaps: in the first case x takes 16 to 19 and the int64 y begins at
// 20. For y -= x, x is loaded into r8, widened by TO_INT64 and then taken from memory in place by
// SUB_MEM.
TEST_F(codegen_test, Storage)
{
    // A jump distance counts from the start of its own instruction: BEQ at 0040 with 29 lands on
    // 005d. The regex case stores two properties after one load of r6, then loads it again at 0099
    // because r was assigned. Arrays are reloaded for each element, since INDEX leaves the
    // element's address in r6. The braced list stores to [0][0], [0][1] and [1][0], with one INDEX
    // per dimension.
    expect_listings(storage_cases);
}

// --- Calls ---

const golden calls_cases[] = {
    {"a call with parameters and a result",
     "method f(int32 a, real b) returns int32\n"
     "  int32 l = a\n"
     "  return l + 1\n"
     "end\n"
     "int32 x = f(1, 2)\n",
     "0000: JUMP none r0, r0, 77 ; -> 004d\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: SUB_IMM uint32 r7, r7, 4\n"
     "0018: LOAD_MEM int32 r8, r5, 12\n"
     "0020: STORE_MEM int32 r5, r8, -4\n"
     "0028: LOAD_MEM int32 r8, r5, -4\n"
     "0030: LOAD_IMM int32 r9, r0, 1\n"
     "0038: ADD int32 r8, r9\n"
     "003c: STORE_MEM int32 r5, r8, 16\n"
     "0044: MOVE uint32 r7, r5\n"
     "0048: POP uint32 r5, r0\n"
     "004c: RET\n"
     "004d: PUSH int32 r0, r0\n"
     "0051: PUSH_IMM int32 r0, r0, 1\n"
     "0059: PUSH_IMM real32 r0, r0, 2\n"
     "0061: CALL none r0, r0, -89 ; -> 0008\n"
     "0069: ADD_IMM uint32 r7, r7, 8\n"
     "0071: POP int32 r8, r0\n"
     "0075: STORE_MEM int32 r3, r8, 16\n"},
    {"several results feed several targets",
     "method two() returns int32, string\n"
     "  return 1, \"x\"\n"
     "end\n"
     "int64 n\n"
     "string s\n"
     "n, s = two()\n",
     "0000: JUMP none r0, r0, 57 ; -> 0039\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: LOAD_IMM int32 r8, r0, 1\n"
     "0018: STORE_MEM int32 r5, r8, 8\n"
     "0020: LOAD_IMM string r8, r0, \"x\"\n"
     "002c: STORE_MEM string r5, r8, 12\n"
     "0034: POP uint32 r5, r0\n"
     "0038: RET\n"
     "0039: STORE_MEM int64 r3, r0, 16\n"
     "0041: STORE_MEM string r3, r0, 24\n"
     "0049: PUSH string r0, r0\n"
     "004d: PUSH int32 r0, r0\n"
     "0051: CALL none r0, r0, -73 ; -> 0008\n"
     "0059: POP int32 r8, r0\n"
     "005d: POP string r9, r0\n"
     "0061: STORE_MEM string r7, r0, -8\n"
     "0069: TO_INT64 int32 r8, r0\n"
     "006d: STORE_MEM int64 r3, r8, 16\n"
     "0075: STORE_MEM string r3, r9, 24\n"},
    {"a call before the method's code is patched at the end",
     "int32 x\n"
     "x = later(2)\n"
     "method later(int32 v) returns int32\n"
     "  return v * 2\n"
     "end\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: PUSH int32 r0, r0\n"
     "000c: PUSH_IMM int32 r0, r0, 2\n"
     "0014: CALL none r0, r0, 36 ; -> 0038\n"
     "001c: ADD_IMM uint32 r7, r7, 4\n"
     "0024: POP int32 r8, r0\n"
     "0028: STORE_MEM int32 r3, r8, 16\n"
     "0030: JUMP none r0, r0, 49 ; -> 0061\n"
     "0038: PUSH uint32 r5, r0\n"
     "003c: MOVE uint32 r5, r7\n"
     "0040: LOAD_MEM int32 r8, r5, 8\n"
     "0048: LOAD_IMM int32 r9, r0, 2\n"
     "0050: MUL int32 r8, r9\n"
     "0054: STORE_MEM int32 r5, r8, 12\n"
     "005c: POP uint32 r5, r0\n"
     "0060: RET\n"},
    {"five live temporaries are pushed and popped around a call",
     "method f() returns int32\n"
     "end\n"
     "int32 x\n"
     "x = x + (x + (x + (x + (x + f()))))\n",
     "0000: JUMP none r0, r0, 21 ; -> 0015\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: POP uint32 r5, r0\n"
     "0014: RET\n"
     "0015: STORE_MEM int32 r3, r0, 16\n"
     "001d: LOAD_MEM int32 r8, r3, 16\n"
     "0025: LOAD_MEM int32 r9, r3, 16\n"
     "002d: LOAD_MEM int32 r10, r3, 16\n"
     "0035: LOAD_MEM int32 r11, r3, 16\n"
     "003d: LOAD_MEM int32 r12, r3, 16\n"
     "0045: PUSH int32 r8, r0\n"
     "0049: PUSH int32 r9, r0\n"
     "004d: PUSH int32 r10, r0\n"
     "0051: PUSH int32 r11, r0\n"
     "0055: PUSH int32 r12, r0\n"
     "0059: PUSH int32 r0, r0\n"
     "005d: CALL none r0, r0, -85 ; -> 0008\n"
     "0065: POP int32 r13, r0\n"
     "0069: POP int32 r12, r0\n"
     "006d: POP int32 r11, r0\n"
     "0071: POP int32 r10, r0\n"
     "0075: POP int32 r9, r0\n"
     "0079: POP int32 r8, r0\n"
     "007d: ADD int32 r12, r13\n"
     "0081: ADD int32 r11, r12\n"
     "0085: ADD int32 r10, r11\n"
     "0089: ADD int32 r9, r10\n"
     "008d: ADD int32 r8, r9\n"
     "0091: STORE_MEM int32 r3, r8, 16\n"},
    {"natives: receiver and parameter; any number of arguments",
     "string s\n"
     "s = s.left(2)\n"
     "s = s.concat(\"a\", \"b\")\n",
     "0000: STORE_MEM string r3, r0, 16\n"
     "0008: LOAD_MEM string r8, r3, 16\n"
     "0010: PUSH string r8, r0\n"
     "0014: PUSH_IMM int32 r0, r0, 2\n"
     "001c: CALL_NATIVE none r0, r0, string.left\n"
     "0028: POP string r8, r0\n"
     "002c: STORE_MEM string r3, r8, 16\n"
     "0034: PUSH_IMM string r0, r0, \"b\"\n"
     "0040: PUSH_IMM string r0, r0, \"a\"\n"
     "004c: LOAD_MEM string r8, r3, 16\n"
     "0054: PUSH string r8, r0\n"
     "0058: PUSH_IMM int32 r0, r0, 2\n"
     "0060: CALL_NATIVE none r0, r0, string.concat\n"
     "006c: POP string r8, r0\n"
     "0070: STORE_MEM string r3, r8, 16\n"},
    {"a native's several results feed several targets, converted to each",
     "regex r\n"
     "int64 a\n"
     "string b\n"
     "a, b = r.instr(\"x1\", 0)\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @r, regex\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: STORE_MEM int64 r3, r0, 24\n"
     "0038: STORE_MEM string r3, r0, 32\n"
     "0040: LOAD_MEM object r8, r3, 16\n"
     "0048: PUSH object r8, r0\n"
     "004c: PUSH_IMM string r0, r0, \"x1\"\n"
     "0058: PUSH int32 r0, r0\n"
     "005c: CALL_NATIVE none r0, r0, regex.instr\n"
     "0068: POP int32 r8, r0\n"
     "006c: POP int32 r9, r0\n"
     "0070: TO_INT64 int32 r9, r0\n"
     "0074: STORE_MEM int64 r3, r9, 24\n"
     "007c: TO_STRING int32 r8, r0\n"
     "0080: STORE_MEM string r3, r8, 32\n"},
    {"a property of a call's value is read from a copy on the stack",
     "color c\n"
     "uint8 g\n"
     "g = to_grey_scale(c).g + c.r\n",
     "0000: STORE_MEM uint32 r3, r0, 16\n"
     "0008: STORE_MEM uint8 r3, r0, 20\n"
     "0010: LOAD_MEM uint32 r8, r3, 16\n"
     "0018: PUSH uint32 r8, r0\n"
     "001c: CALL_NATIVE none r0, r0, color.to_grey_scale\n"
     "0028: POP uint32 r8, r0\n"
     "002c: PUSH uint32 r8, r0\n"
     "0030: MOVE int64 r8, r7\n"
     "0034: LOAD_MEM uint8 r9, r8, 2\n"
     "003c: ADD_IMM uint32 r7, r7, 4\n"
     "0044: ADD_IMM int64 r8, r3, 16\n"
     "0050: LOAD_MEM uint8 r10, r8, 3\n"
     "0058: TO_UINT32 uint8 r9, r0\n"
     "005c: TO_UINT32 uint8 r10, r0\n"
     "0060: ADD uint32 r9, r10\n"
     "0064: TO_UINT8 uint32 r9, r0\n"
     "0068: STORE_MEM uint8 r3, r9, 20\n"},
    {"raise sends the event to the object in r6",
     "define object poked\n"
     "  event poke(int32 n)\n"
     "end\n"
     "poked t\n"
     "raise t.poke(3)\n",
     "0000: JUMP none r0, r0, 21 ; -> 0015\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: POP uint32 r5, r0\n"
     "0014: RET\n"
     "0015: LOAD_MEM object r6, r3, 0\n"
     "001d: PUSH object r6, r0\n"
     "0021: NEW object r8, r0, @t, poked\n"
     "002d: STORE_MEM object r3, r8, 16\n"
     "0035: PUSH object r8, r0\n"
     "0039: CALL_NATIVE none r0, r0, attach\n"
     "0045: LOAD_MEM object r8, r3, 16\n"
     "004d: PUSH object r8, r0\n"
     "0051: PUSH_IMM int32 r0, r0, 3\n"
     "0059: LOAD_MEM object r6, r3, 16\n"
     "0061: SEND object r6, r0, 1\n"
     "0069: ADD_IMM uint32 r7, r7, 12\n"},
};

// For a method the caller pushes the zeroed result slots, then the arguments from left to right.
// In f the saved r5 and the return address take 8 bytes, so b is at r5+8, a at r5+12 and the
// result at r5+16, while the local l is at r5-4. After the call the caller drops the two arguments
// with ADD_IMM r7, r7, 8 and pops the result. Temporaries in use are pushed before the slots and
// popped in reverse order afterwards.
TEST_F(codegen_test, Calls)
{
    // The labels must be in place before any listing is made. Natives differ from methods in the
    // tables: no result slot is pushed and the caller does not drop the arguments. A native with
    // any number of arguments, such as concat, gets them in reverse order, then the receiver, then
    // their count.
    label_method("left", TYPE_STRING, "string.left");
    label_method("concat", TYPE_STRING, "string.concat");
    label_method("instr", REGEX_TYPE_ID, "regex.instr");
    label_method("to_grey_scale", COLOR_TYPE_ID, "color.to_grey_scale");
    // Several results come back in opposite orders. A method's first result is on top of the
    // stack, so two() pops the int32 into r8 first. The native instr leaves its first result
    // deepest, so the second pop, into r9, is the one converted and stored in a.
    expect_listings(calls_cases);
}

// --- Method frames ---

const golden frames_cases[] = {
    {"a method ending in return has exactly one OP_RET",
     "method g(int32 a) returns int32\n"
     "  return a\n"
     "end\n",
     "0000: JUMP none r0, r0, 37 ; -> 0025\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: LOAD_MEM int32 r8, r5, 8\n"
     "0018: STORE_MEM int32 r5, r8, 12\n"
     "0020: POP uint32 r5, r0\n"
     "0024: RET\n"},
    {"a return inside an if still gets the epilogue",
     "method g(int32 a) returns int32\n"
     "  if a > 0\n"
     "    return 1\n"
     "  end\n"
     "end\n",
     "0000: JUMP none r0, r0, 62 ; -> 003e\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: LOAD_MEM int32 r8, r5, 8\n"
     "0018: SET_GT int32 r8, r0\n"
     "001c: BEQ uint8 r8, r0, 29 ; -> 0039\n"
     "0024: LOAD_IMM int32 r8, r0, 1\n"
     "002c: STORE_MEM int32 r5, r8, 12\n"
     "0034: POP uint32 r5, r0\n"
     "0038: RET\n"
     "0039: POP uint32 r5, r0\n"
     "003d: RET\n"},
    {"a frame owns its strings: locals zeroed at entry and released at each return, the caller "
     "releasing the string argument and result slots",
     "method f(string a, int32 k) returns string\n"
     "  int32 n = k\n"
     "  string s = a\n"
     "  if n > 0\n"
     "    return s\n"
     "  end\n"
     "end\n"
     "string r = f(\"x\", 1)\n",
     "0000: JUMP none r0, r0, 134 ; -> 0086\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: SUB_IMM uint32 r7, r7, 12\n"
     "0018: STORE_MEM int64 r5, r0, -12\n"
     "0020: LOAD_MEM int32 r8, r5, 8\n"
     "0028: STORE_MEM int32 r5, r8, -4\n"
     "0030: LOAD_MEM string r8, r5, 12\n"
     "0038: STORE_MEM string r5, r8, -12\n"
     "0040: LOAD_MEM int32 r8, r5, -4\n"
     "0048: SET_GT int32 r8, r0\n"
     "004c: BEQ uint8 r8, r0, 41 ; -> 0075\n"
     "0054: LOAD_MEM string r8, r5, -12\n"
     "005c: STORE_MEM string r5, r8, 20\n"
     "0064: STORE_MEM string r5, r0, -12\n"
     "006c: MOVE uint32 r7, r5\n"
     "0070: POP uint32 r5, r0\n"
     "0074: RET\n"
     "0075: STORE_MEM string r5, r0, -12\n"
     "007d: MOVE uint32 r7, r5\n"
     "0081: POP uint32 r5, r0\n"
     "0085: RET\n"
     "0086: PUSH string r0, r0\n"
     "008a: PUSH_IMM string r0, r0, \"x\"\n"
     "0096: PUSH_IMM int32 r0, r0, 1\n"
     "009e: CALL none r0, r0, -150 ; -> 0008\n"
     "00a6: STORE_MEM string r7, r0, 4\n"
     "00ae: ADD_IMM uint32 r7, r7, 12\n"
     "00b6: POP string r8, r0\n"
     "00ba: STORE_MEM string r7, r0, -8\n"
     "00c2: STORE_MEM string r3, r8, 16\n"},
    {"a method without parameters, results or locals has no frame",
     "method tick()\n"
     "end\n",
     "0000: JUMP none r0, r0, 9 ; -> 0009\n"
     "0008: RET\n"},
};

// In f the int32 n is at r5-4 and the string s at r5-12, 12 bytes of locals together. The string
// slot is zeroed with an int64 store, because a string store releases what the slot held before,
// and a fresh slot holds leftovers. Storing r0 as a string is how a slot is released: the method
// does it for s before each RET, and the caller for the argument at r7+4 and for the result slot
// just popped, at r7-8.
TEST_F(codegen_test, Frames)
{
    // The epilogue depends on the frame. With locals it restores r7 from r5 before popping r5;
    // with none the pop alone is enough. A method that declares nothing is a single RET, so the
    // jump around it covers 8 + 1 = 9 bytes. When g falls past its if, the second epilogue returns
    // without a store, and the result stays the zero that the caller pushed.
    expect_listings(frames_cases);
}

// --- Loops ---

const golden loops_cases[] = {
    {"condition, exitloop and the condition after end loop",
     "int32 x\n"
     "loop x < 10\n"
     "  if x == 5\n"
     "    exitloop\n"
     "  end if\n"
     "  x++\n"
     "end loop x > 3\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: LOAD_MEM int32 r8, r3, 16\n"
     "0010: LOAD_IMM int32 r9, r0, 10\n"
     "0018: SET_LT int32 r8, r9\n"
     "001c: BEQ uint8 r8, r0, 88 ; -> 0074\n"
     "0024: LOAD_MEM int32 r8, r3, 16\n"
     "002c: LOAD_IMM int32 r9, r0, 5\n"
     "0034: SET_EQ int32 r8, r9\n"
     "0038: BEQ uint8 r8, r0, 16 ; -> 0048\n"
     "0040: JUMP none r0, r0, 52 ; -> 0074\n"
     "0048: INC_MEM int32 r3, r0, 16\n"
     "0050: LOAD_MEM int32 r8, r3, 16\n"
     "0058: LOAD_IMM int32 r9, r0, 3\n"
     "0060: SET_GT int32 r8, r9\n"
     "0064: BNE uint8 r8, r0, 16 ; -> 0074\n"
     "006c: JUMP none r0, r0, -100 ; -> 0008\n"},
    {"ranged loops count up, or down by a negative step",
     "int64 y\n"
     "loop int32 i = 1 .. 10\n"
     "  y += i\n"
     "end loop\n"
     "int32 j\n"
     "loop j = 10 .. 1 step -2\n"
     "end loop\n",
     "0000: STORE_MEM int64 r3, r0, 16\n"
     "0008: LOAD_IMM int32 r8, r0, 1\n"
     "0010: STORE_MEM int32 r3, r8, 24\n"
     "0018: LOAD_MEM int32 r8, r3, 24\n"
     "0020: LOAD_IMM int32 r9, r0, 10\n"
     "0028: SET_LE int32 r8, r9\n"
     "002c: BEQ uint8 r8, r0, 44 ; -> 0058\n"
     "0034: LOAD_MEM int32 r8, r3, 24\n"
     "003c: TO_INT64 int32 r8, r0\n"
     "0040: ADD_MEM int64 r3, r8, 16\n"
     "0048: INC_MEM int32 r3, r0, 24\n"
     "0050: JUMP none r0, r0, -56 ; -> 0018\n"
     "0058: STORE_MEM int32 r3, r0, 28\n"
     "0060: LOAD_IMM int32 r8, r0, 10\n"
     "0068: STORE_MEM int32 r3, r8, 28\n"
     "0070: LOAD_MEM int32 r8, r3, 28\n"
     "0078: LOAD_IMM int32 r9, r0, 1\n"
     "0080: SET_GE int32 r8, r9\n"
     "0084: BEQ uint8 r8, r0, 32 ; -> 00a4\n"
     "008c: LOAD_IMM int32 r8, r0, -2\n"
     "0094: ADD_MEM int32 r3, r8, 28\n"
     "009c: JUMP none r0, r0, -44 ; -> 0070\n"},
    {"a step known only at run time picks the direction by its sign",
     "int32 s\n"
     "loop int32 i = 0 .. 9 step s\n"
     "end loop\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: STORE_MEM int32 r3, r0, 20\n"
     "0010: LOAD_MEM int32 r8, r3, 16\n"
     "0018: LOAD_MEM int32 r9, r3, 20\n"
     "0020: LOAD_IMM int32 r10, r0, 9\n"
     "0028: MOVE int32 r11, r8\n"
     "002c: SET_LT int32 r11, r0\n"
     "0030: BNE uint8 r11, r0, 20 ; -> 0044\n"
     "0038: SET_LE int32 r9, r10\n"
     "003c: JUMP none r0, r0, 12 ; -> 0048\n"
     "0044: SET_GE int32 r9, r10\n"
     "0048: BEQ uint8 r9, r0, 24 ; -> 0060\n"
     "0050: ADD_MEM int32 r3, r8, 20\n"
     "0058: JUMP none r0, r0, -64 ; -> 0018\n"},
};

// The condition after end loop leaves the loop when it is true. In the first case x counts up from
// 0, and at x = 4 the test x > 3 succeeds, so BNE jumps to 0074, the same end that the failed head
// condition and exitloop use.
TEST_F(codegen_test, Loops)
{
    // A constant step fixes the comparison at compile time: SET_LE when counting up, SET_GE for
    // -2. A step of 1 becomes INC_MEM, another step is added from a register. For a variable step
    // the sign is tested on each pass, on a copy in r11, because SET_LT overwrites its operand and
    // r8 is still needed for the ADD_MEM at the end.
    expect_listings(loops_cases);
}

// --- Conditions ---

const golden conditions_cases[] = {
    {"if, elseif, else",
     "int32 x\n"
     "if x == 1\n"
     "  x = 2\n"
     "elseif x == 2\n"
     "  x = 3\n"
     "else\n"
     "  x = 4\n"
     "end if\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: LOAD_MEM int32 r8, r3, 16\n"
     "0010: LOAD_IMM int32 r9, r0, 1\n"
     "0018: SET_EQ int32 r8, r9\n"
     "001c: BEQ uint8 r8, r0, 32 ; -> 003c\n"
     "0024: LOAD_IMM int32 r8, r0, 2\n"
     "002c: STORE_MEM int32 r3, r8, 16\n"
     "0034: JUMP none r0, r0, 76 ; -> 0080\n"
     "003c: LOAD_MEM int32 r8, r3, 16\n"
     "0044: LOAD_IMM int32 r9, r0, 2\n"
     "004c: SET_EQ int32 r8, r9\n"
     "0050: BEQ uint8 r8, r0, 32 ; -> 0070\n"
     "0058: LOAD_IMM int32 r8, r0, 3\n"
     "0060: STORE_MEM int32 r3, r8, 16\n"
     "0068: JUMP none r0, r0, 24 ; -> 0080\n"
     "0070: LOAD_IMM int32 r8, r0, 4\n"
     "0078: STORE_MEM int32 r3, r8, 16\n"},
    {"switch: values, a range, the else block",
     "int32 x\n"
     "switch x\n"
     "case 1, 2\n"
     "  x = 0\n"
     "case 5 .. 9\n"
     "  x = 1\n"
     "else\n"
     "  x = 2\n"
     "end switch\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: LOAD_MEM int32 r8, r3, 16\n"
     "0010: LOAD_IMM int32 r9, r0, 1\n"
     "0018: BEQ int32 r8, r9, 32 ; -> 0038\n"
     "0020: LOAD_IMM int32 r9, r0, 2\n"
     "0028: BEQ int32 r8, r9, 16 ; -> 0038\n"
     "0030: JUMP none r0, r0, 24 ; -> 0048\n"
     "0038: STORE_MEM int32 r3, r0, 16\n"
     "0040: JUMP none r0, r0, 100 ; -> 00a4\n"
     "0048: LOAD_IMM int32 r9, r0, 5\n"
     "0050: MOVE int32 r10, r8\n"
     "0054: SET_GE int32 r10, r9\n"
     "0058: LOAD_IMM int32 r9, r0, 9\n"
     "0060: MOVE int32 r11, r8\n"
     "0064: SET_LE int32 r11, r9\n"
     "0068: AND uint8 r10, r11\n"
     "006c: BNE uint8 r10, r0, 16 ; -> 007c\n"
     "0074: JUMP none r0, r0, 32 ; -> 0094\n"
     "007c: LOAD_IMM int32 r9, r0, 1\n"
     "0084: STORE_MEM int32 r3, r9, 16\n"
     "008c: JUMP none r0, r0, 24 ; -> 00a4\n"
     "0094: LOAD_IMM int32 r9, r0, 2\n"
     "009c: STORE_MEM int32 r3, r9, 16\n"},
};

// An if chain loads x again for each test, whereas switch loads it once into r8 and keeps that
// register through all its cases, which is why the case bodies work in r9. An assignment to x
// inside a body therefore cannot affect the matching.
TEST_F(codegen_test, Conditions)
{
    // Each listed value of a case gets its own BEQ to the body, and a JUMP after the last one goes
    // on to the next case. A range such as 5 .. 9 needs two comparisons, each on a copy of r8
    // because SET_GE and SET_LE overwrite their left operand, joined by AND. A finished body jumps
    // to the end, so cases do not run into one another.
    expect_listings(conditions_cases);
}

// --- Timed statements ---

const golden timed_cases[] = {
    {"timed stores: none gives OP_SET_AT, other modes OP_TWEEN; in adds the clock",
     "real64 r\n"
     "r = 5 in 200 tween none\n"
     "r = 5 in 200 tween linear\n"
     "r += 2 at 0 tween bilinear\n"
     "r = 1, 2 at {100, 200}\n",
     "0000: STORE_MEM real64 r3, r0, 16\n"
     "0008: LOAD_IMM uint32 r8, r0, 200\n"
     "0010: ADD uint32 r8, r1\n"
     "0014: LOAD_IMM real64 r9, r0, 5\n"
     "0020: SET_AT real64 r3, r9, 16, r8\n"
     "0029: LOAD_IMM uint32 r8, r0, 200\n"
     "0031: ADD uint32 r8, r1\n"
     "0035: LOAD_IMM real64 r9, r0, 5\n"
     "0041: TWEEN real64 r3, r9, 16, r8\n"
     "004a: MOVE uint32 r8, r0\n"
     "004e: LOAD_IMM real64 r9, r0, 2\n"
     "005a: LOAD_MEM real64 r10, r3, 16\n"
     "0062: ADD real64 r10, r9\n"
     "0066: TWEEN real64 r3, r10, 16, r8\n"
     "006f: LOAD_IMM uint32 r8, r0, 100\n"
     "0077: LOAD_IMM real64 r9, r0, 1\n"
     "0083: SET_AT real64 r3, r9, 16, r8\n"
     "008c: LOAD_IMM uint32 r8, r0, 200\n"
     "0094: LOAD_IMM uint32 r9, r0, 2\n"
     "009c: TO_REAL64 uint32 r9, r0\n"
     "00a0: SET_AT real64 r3, r9, 16, r8\n"},
    {"at and in blocks scheduled once per time",
     "method tick()\n"
     "end\n"
     "tick() in 50\n"
     "tick() at {10, 20}\n",
     "0000: JUMP none r0, r0, 9 ; -> 0009\n"
     "0008: RET\n"
     "0009: JUMP none r0, r0, 17 ; -> 001a\n"
     "0011: CALL none r0, r0, -9 ; -> 0008\n"
     "0019: END\n"
     "001a: LOAD_IMM uint32 r8, r0, 50\n"
     "0022: ADD uint32 r8, r1\n"
     "0026: SCHEDULE uint32 r8, r0, -21 ; -> 0011\n"
     "002e: JUMP none r0, r0, 17 ; -> 003f\n"
     "0036: CALL none r0, r0, -46 ; -> 0008\n"
     "003e: END\n"
     "003f: LOAD_IMM uint32 r8, r0, 10\n"
     "0047: SCHEDULE uint32 r8, r0, -17 ; -> 0036\n"
     "004f: LOAD_IMM uint32 r8, r0, 20\n"
     "0057: SCHEDULE uint32 r8, r0, -33 ; -> 0036\n"},
    {"every: the block schedules its own next run, the first one interval from now",
     "method tick()\n"
     "end\n"
     "tick() every 100\n",
     "0000: JUMP none r0, r0, 9 ; -> 0009\n"
     "0008: RET\n"
     "0009: JUMP none r0, r0, 37 ; -> 002e\n"
     "0011: LOAD_IMM uint32 r8, r0, 100\n"
     "0019: ADD uint32 r8, r1\n"
     "001d: SCHEDULE uint32 r8, r0, -12 ; -> 0011\n"
     "0025: CALL none r0, r0, -29 ; -> 0008\n"
     "002d: END\n"
     "002e: LOAD_IMM uint32 r8, r0, 100\n"
     "0036: ADD uint32 r8, r1\n"
     "003a: SCHEDULE uint32 r8, r0, -41 ; -> 0011\n"},
};

// The due time is computed before the value. With in 200 the clock in r1 is added, while at takes
// the time as it stands, so at 0 is a plain move of r0. For r += 2 the current value is read and
// added at once, and the sum becomes the target of the TWEEN. A list pairs values with times: 1 at
// 100, 2 at 200. Without a tween clause the store is a SET_AT.
TEST_F(codegen_test, Timed)
{
    // A timed block is placed in line with a jump around it and closed by END, and SCHEDULE refers
    // to it by a distance from its own start: 0026 minus 21 gives 0011. For {10, 20} there is one
    // copy of the block and two SCHEDULE instructions pointing to it. An every block carries a
    // SCHEDULE of itself ahead of its body, besides the one that starts it.
    expect_listings(timed_cases);
}

// --- Object declarations and classes ---

const golden objects_cases[] = {
    {"object declarations attach to their owner, else to the system object",
     "object a\n"
     "instance object box\n"
     "  object inner\n"
     "end\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @a, object\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: LOAD_MEM object r6, r3, 0\n"
     "0038: PUSH object r6, r0\n"
     "003c: NEW object r8, r0, @box, object\n"
     "0048: STORE_MEM object r3, r8, 24\n"
     "0050: PUSH object r8, r0\n"
     "0054: CALL_NATIVE none r0, r0, attach\n"
     "0060: LOAD_MEM object r6, r3, 24\n"
     "0068: PUSH object r6, r0\n"
     "006c: NEW object r8, r0, @inner, object\n"
     "0078: STORE_MEM object r4, r8, 0\n"
     "0080: PUSH object r8, r0\n"
     "0084: CALL_NATIVE none r0, r0, attach\n"},
    {"a class initializer with a nested method, and a method call on an instance",
     "define object grower\n"
     "  property int32 size = 4\n"
     "  method grow()\n"
     "    .size += 1\n"
     "  end\n"
     "end\n"
     "grower t\n"
     "t.grow()\n",
     "0000: JUMP none r0, r0, 90 ; -> 005a\n"
     "0008: PUSH uint32 r5, r0\n"
     "000c: MOVE uint32 r5, r7\n"
     "0010: LOAD_IMM int32 r8, r0, 4\n"
     "0018: LOAD_MEM object r6, r5, 8\n"
     "0020: STORE_MEM int32 r6, r8, @size\n"
     "0028: JUMP none r0, r0, 45 ; -> 0055\n"
     "0030: PUSH uint32 r5, r0\n"
     "0034: MOVE uint32 r5, r7\n"
     "0038: LOAD_IMM int32 r8, r0, 1\n"
     "0040: LOAD_MEM object r6, r5, 8\n"
     "0048: ADD_MEM int32 r6, r8, @size\n"
     "0050: POP uint32 r5, r0\n"
     "0054: RET\n"
     "0055: POP uint32 r5, r0\n"
     "0059: RET\n"
     "005a: LOAD_MEM object r6, r3, 0\n"
     "0062: PUSH object r6, r0\n"
     "0066: NEW object r8, r0, @t, grower\n"
     "0072: STORE_MEM object r3, r8, 16\n"
     "007a: PUSH object r8, r0\n"
     "007e: CALL_NATIVE none r0, r0, attach\n"
     "008a: LOAD_MEM object r8, r3, 16\n"
     "0092: PUSH object r8, r0\n"
     "0096: CALL none r0, r0, -102 ; -> 0030\n"
     "009e: ADD_IMM uint32 r7, r7, 8\n"},
};

// An attach takes two pushed objects, the owner and then the new one. Declarations at top level
// load the owner from offset 0, the system object; inner, declared in the body of box, loads it
// from offset 24, where box itself was just stored. The new object is stored in its variable
// before the attach call.
TEST_F(codegen_test, Objects)
{
    // A class compiles to one routine that sets the property defaults on the object it receives at
    // r5+8. Its methods lie inside that routine, so the JUMP at 0028 has to skip grow, or creating
    // an object would run the method's code. A call on an instance goes straight to 0030 with the
    // object as an extra first argument, 8 bytes that the caller drops.
    expect_listings(objects_cases);
}

// --- Operators ---

const golden operators_cases[] = {
    {"increments before and after the value",
     "int32 a\n"
     "int32 x = a++ + 1\n"
     "x = ++a * 2\n"
     "a--\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: LOAD_MEM int32 r8, r3, 16\n"
     "0010: LOAD_IMM int32 r9, r0, 1\n"
     "0018: ADD int32 r8, r9\n"
     "001c: INC_MEM int32 r3, r0, 16\n"
     "0024: STORE_MEM int32 r3, r8, 20\n"
     "002c: INC_MEM int32 r3, r0, 16\n"
     "0034: LOAD_MEM int32 r8, r3, 16\n"
     "003c: LOAD_IMM int32 r9, r0, 2\n"
     "0044: MUL int32 r8, r9\n"
     "0048: STORE_MEM int32 r3, r8, 20\n"
     "0050: DEC_MEM int32 r3, r0, 16\n"},
    {"logical, not, negation and complement",
     "int32 a\n"
     "bool b = a > 1 && a < 5\n"
     "b = not b\n"
     "a = -a\n"
     "a = ~a\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: LOAD_MEM int32 r8, r3, 16\n"
     "0010: LOAD_IMM int32 r9, r0, 1\n"
     "0018: SET_GT int32 r8, r9\n"
     "001c: LOAD_MEM int32 r9, r3, 16\n"
     "0024: LOAD_IMM int32 r10, r0, 5\n"
     "002c: SET_LT int32 r9, r10\n"
     "0030: AND uint8 r8, r9\n"
     "0034: STORE_MEM uint8 r3, r8, 20\n"
     "003c: LOAD_MEM uint8 r8, r3, 20\n"
     "0044: SET_EQ uint8 r8, r0\n"
     "0048: STORE_MEM uint8 r3, r8, 20\n"
     "0050: LOAD_MEM int32 r8, r3, 16\n"
     "0058: NEG int32 r8, r0\n"
     "005c: STORE_MEM int32 r3, r8, 16\n"
     "0064: LOAD_MEM int32 r8, r3, 16\n"
     "006c: NOT int32 r8, r0\n"
     "0070: STORE_MEM int32 r3, r8, 16\n"},
    {"objects compare by identity",
     "object p\n"
     "object q\n"
     "bool same = p == q\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @p, object\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: LOAD_MEM object r6, r3, 0\n"
     "0038: PUSH object r6, r0\n"
     "003c: NEW object r8, r0, @q, object\n"
     "0048: STORE_MEM object r3, r8, 24\n"
     "0050: PUSH object r8, r0\n"
     "0054: CALL_NATIVE none r0, r0, attach\n"
     "0060: LOAD_MEM object r8, r3, 16\n"
     "0068: LOAD_MEM object r9, r3, 24\n"
     "0070: SET_EQ object r8, r9\n"
     "0074: STORE_MEM uint8 r3, r8, 32\n"},
};

// For a++ + 1 the old value is loaded and used first and the INC_MEM follows the ADD, yet it still
// comes before the result is stored. For ++a the INC_MEM comes before the load. A statement that
// is just a-- needs no load at all.
TEST_F(codegen_test, Operators)
{
    // && evaluates both sides and joins them with AND, so the right side runs even when the left
    // one is false. The operator not is a comparison with zero, which turns any nonzero byte into
    // 0 and zero into 1; ~ uses the bitwise NOT instead.
    expect_listings(operators_cases);
}

// --- Constructs without code and errors ---

// Each of these compiles to no code at all: one message naming the line of
// the construct, and the compile fails.
const struct {
    // Must get through the parser, since compile treats a syntax error as a broken test rather
    // than as the expected refusal.
    const char *source;
    const char *message;
} refused_cases[] = {
    {"label here\n", "test.t(1) : error: 'label' is not supported"},
    {"yield 1\n", "test.t(1) : error: 'yield' is not supported"},
    {"int32 x\nx = resume here\n", "test.t(2) : error: 'resume' is not supported"},
    {"package p\nend package\n", "test.t(1) : error: 'package' is not supported"},
    {"permission allow x\nend permission\n", "test.t(1) : error: 'permission' is not supported"},
    {"int32 x\nabsorb property int32 y is x\n", "test.t(2) : error: 'absorb' is not supported"},
    {"int32 x\npublic property int32 y is x\n", "test.t(2) : error: 'public' is not supported"},
    {"exitloop\n", "test.t(1) : error: 'exitloop' outside a loop"},
    {"int32 i\n\nloop i = 5\nend loop\n", "test.t(3) : error: a loop over values needs a range 'from .. to'"},
    {"int32 x\nx = {1, 2}\n",
     "test.t(2) : error: a braced value list can only be assigned to an array variable"},
    {"int32 x\nx = 1 .. 2\n", "test.t(2) : error: a range 'from .. to' is only a loop's or a case's value"},
    {"color c\n\nto_grey_scale(c).g = 1\n",
     "test.t(3) : error: the target of an assignment is not a variable"},
};

// Holds the generator to a clean refusal: an empty buffer, a false result and nothing but the one
// message. The list is compared as a whole, so a follow-up error about the same construct would
// fail the case.
TEST_F(codegen_test, ConstructsWithoutPlainMeaningAreErrors)
{
    for (const auto &c : refused_cases) {
        SCOPED_TRACE(c.source);
        messages.clear();
        // Starts as true so that the false checked below must have come from the compile.
        bool ok = true;
        EXPECT_EQ(compile(c.source, &ok), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
        reset_compiles();
    }
}

// x = x + (x + ( ... + x)) with `depth` additions keeps depth + 1 values live.
std::string nested_sum(int32_t depth)
{
    // Builds the text from the outside in: depth 2 gives x = x + (x + (x)). The parentheses force
    // the right side to be computed first, so each left operand stays in its register until the
    // innermost one has been loaded.
    std::string s = "int32 x\nx = ";
    for (int32_t i = 0; i < depth; i++) s += "x + (";
    s += "x";
    s += std::string(size_t(depth), ')');
    return s + "\n";
}

TEST_F(codegen_test, RegisterExhaustionFailsTheCompile)
{
    // Registers r8 to r63 are 56 temporaries, so 55 additions are the largest sum that fits.
    // Finding r63 in the listing shows that the last register is really handed out.
    bool ok = false;
    std::string listing = compile(nested_sum(55).c_str(), &ok); // 56 values: r8-r63
    EXPECT_TRUE(ok);
    EXPECT_NE(listing.find("LOAD_MEM int32 r63, r3, 16"), std::string::npos);
    EXPECT_TRUE(messages.empty());
    // The second source declares x again, so the first compile has to be forgotten before it.
    reset_compiles();

    // 57 live values need one register beyond r63. Unlike a refused construct, this error names no
    // file and gives -1 as its line.
    listing = compile(nested_sum(56).c_str(), &ok); // one value more
    EXPECT_FALSE(ok);
    EXPECT_EQ(messages, std::vector<std::string>{"(-1) : error: all registers used"});
    EXPECT_EQ(listing, ""); // nothing runnable is left
    EXPECT_EQ(code->length, 0);
}

// Appends a failing compile to a buffer that already holds good code, and checks that the buffer
// and the method's symbol go back to their earlier state.
TEST_F(codegen_test, FailedCompileTakesBackItsCodeAndMethods)
{
    compile("int32 x = 5\n");
    int32_t kept = code->length;
    ASSERT_GT(kept, 0);
    std::string before = listing_of(code);

    // The steps are done one by one here, because compile would empty the buffer first and leave
    // no earlier code to compare with. The method comes before the refused label, so its code and
    // its string immediate have been produced by the time the error occurs.
    syntax_node *root = parse("method m() returns string\n  return \"text\"\nend\nlabel here\n");
    ASSERT_EQ(lex_state.error_count, 0);
    // The root's left child is the statement sequence, and the method is its first entry; the kind
    // is asserted before the node's symbol is used.
    syntax_node *method_node = node_left(root)->children[0];
    ASSERT_EQ(method_node->kind, NODE_METHOD);
    ASSERT_TRUE(compile_check_types(root));
    EXPECT_FALSE(compile_generate_code(root, code));
    EXPECT_EQ(code->length, kept);
    EXPECT_EQ(listing_of(code), before);
    // Offset 0 can stand for a method without code, since a method's body always follows the JUMP
    // around it and so never starts at 0.
    EXPECT_EQ(method_node->symbol->code_offset, 0); // a later call cannot jump into removed code
    EXPECT_EQ(codegen_method_code(method_node->symbol), nullptr);
}

// Two holders are expected after generation, the syntax node and the LOAD_IMM instruction.
// Emptying the buffer must give back exactly the instruction's share; otherwise the text would
// leak or be freed while the tree still uses it.
TEST_F(codegen_test, CodeHoldsAReferenceOnEachStringImmediate)
{
    symbol_record *s = var("s", TYPE_STRING);
    syntax_node *literal = str("abc");
    generate(assign(name(s), literal));
    EXPECT_EQ(literal->literal.text->refcount, 2);
    vm_code_truncate(code, 0);
    EXPECT_EQ(literal->literal.text->refcount, 1);
}

// Members of a value that is not an object (here a colour variable with a
// byte property) are reached through the value's address.
TEST_F(codegen_test, MembersOfValuesGoThroughTheirAddress)
{
    // c takes offset 8, right after the 8-byte system object, and being 4 bytes wide it puts g at
    // 12. Both numbers appear in the listing below.
    symbol_record *c = var("c", TYPE_COLOR);
    symbol_record *g = var("g", TYPE_UINT8);
    // Read and write get a chain each. A node belongs to one place in the tree, and one that hung
    // in two places would be freed twice.
    syntax_node *read = make(NODE_MEMBER_CHAIN, {name(c), field("green", TYPE_UINT8, 1)});
    syntax_node *write = make(NODE_MEMBER_CHAIN, {name(c), field("green", TYPE_UINT8, 1)});
    syntax_node *statements = nullptr;
    node_append_sequence(&statements, assign(name(g), read));
    node_append_sequence(&statements, assign(write, u32(7)));
    bool ok = false;
    // The read forms the address r3 + 8 in r8 and loads the byte at offset 1 from it. The write
    // evaluates its value first, so 7 is in r8 and the address goes to r9.
    EXPECT_EQ(generate(statements, &ok), "0000: ADD_IMM int64 r8, r3, 8\n"
                                         "000c: LOAD_MEM uint8 r9, r8, 1\n"
                                         "0014: STORE_MEM uint8 r3, r9, 12\n"
                                         "001c: LOAD_IMM uint8 r8, r0, 7\n"
                                         "0021: ADD_IMM int64 r9, r3, 8\n"
                                         "002d: STORE_MEM uint8 r9, r8, 1\n");
    EXPECT_TRUE(ok);
}

// In the first case one due time in r8 serves both stores, and both values are in registers before
// either store is made, so the targets cannot influence the values. In the second the object
// returned by get() is popped into r8 and moved to r6, because a property is reached by name
// through that register.
const golden more_cases[] = {
    {"several targets timed by one time",
     "int32 a\n"
     "int32 b\n"
     "a, b = 1, 2 in 10\n",
     "0000: STORE_MEM int32 r3, r0, 16\n"
     "0008: STORE_MEM int32 r3, r0, 20\n"
     "0010: LOAD_IMM uint32 r8, r0, 10\n"
     "0018: ADD uint32 r8, r1\n"
     "001c: LOAD_IMM int32 r9, r0, 1\n"
     "0024: LOAD_IMM int32 r10, r0, 2\n"
     "002c: SET_AT int32 r3, r9, 16, r8\n"
     "0035: SET_AT int32 r3, r10, 20, r8\n"},
    {"a member read on a call result",
     "regex r\n"
     "method get() returns regex\n"
     "  return r\n"
     "end\n"
     "bool n = get().nocase\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @r, regex\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: JUMP none r0, r0, 37 ; -> 0055\n"
     "0038: PUSH uint32 r5, r0\n"
     "003c: MOVE uint32 r5, r7\n"
     "0040: LOAD_MEM object r8, r3, 16\n"
     "0048: STORE_MEM object r5, r8, 8\n"
     "0050: POP uint32 r5, r0\n"
     "0054: RET\n"
     "0055: PUSH object r0, r0\n"
     "0059: CALL none r0, r0, -33 ; -> 0038\n"
     "0061: POP object r8, r0\n"
     "0065: MOVE object r6, r8\n"
     "0069: LOAD_MEM uint8 r8, r6, @nocase\n"
     "0071: STORE_MEM uint8 r3, r8, 24\n"},
};

TEST_F(codegen_test, ImplementationChoices)
{
    expect_listings(more_cases);
}

// Constructs the tables above leave out.
const golden further_cases[] = {
    {"with binds a new local to the chain's value",
     "string s\n"
     "with s as t\n"
     "  t = \"x\"\n"
     "end with\n",
     "0000: STORE_MEM string r3, r0, 16\n"
     "0008: LOAD_MEM string r8, r3, 16\n"
     "0010: STORE_MEM string r3, r8, 24\n"
     "0018: LOAD_IMM string r8, r0, \"x\"\n"
     "0024: STORE_MEM string r3, r8, 24\n"},
    {"a constant is its literal: no storage, no code of its own",
     "constant int32 k = 6\n"
     "int32 x = k * 7\n",
     "0000: LOAD_IMM int32 r8, r0, 42\n"
     "0008: STORE_MEM int32 r3, r8, 16\n"},
    {"local declares in the current scope",
     "local int32 l = 2\n"
     "l += 1\n",
     "0000: LOAD_IMM int32 r8, r0, 2\n"
     "0008: STORE_MEM int32 r3, r8, 16\n"
     "0010: LOAD_IMM int32 r8, r0, 1\n"
     "0018: ADD_MEM int32 r3, r8, 16\n"},
    {"string keys index an array by text",
     "int32 a[]\n"
     "a[\"k\"] = a[\"j\"]\n",
     "0000: LOAD_MEM object r6, r3, 0\n"
     "0008: PUSH object r6, r0\n"
     "000c: NEW object r8, r0, @a, int32[]\n"
     "0018: STORE_MEM object r3, r8, 16\n"
     "0020: PUSH object r8, r0\n"
     "0024: CALL_NATIVE none r0, r0, attach\n"
     "0030: LOAD_IMM string r8, r0, \"j\"\n"
     "003c: LOAD_MEM object r6, r3, 16\n"
     "0044: INDEX string r8, 0\n"
     "0048: LOAD_MEM int32 r8, r6, 0\n"
     "0050: LOAD_IMM string r9, r0, \"k\"\n"
     "005c: LOAD_MEM object r6, r3, 16\n"
     "0064: INDEX string r9, 1\n"
     "0068: STORE_MEM int32 r6, r8, 0\n"},
};

// A with variable is a new slot that receives a copy: t is at 24, and assigning to it leaves s at
// 16 as it was. The constant k takes no storage, so x gets offset 16, and k * 7 is already folded
// to 42. For arrays with string keys the value is read with INDEX ..., 0 before the target is
// reached with INDEX ..., 1.
TEST_F(codegen_test, FurtherConstructs)
{
    expect_listings(further_cases);
}

// --- Running the code ---

struct scheduled_block {
    // The offset of the block in the code buffer, in a form that can be passed to vm_run_code.
    int32_t pc;
    // The clock value at which the block should run, and the repeat interval kept by the queue
    // itself. The latter is 0 for an every block, which schedules itself.
    uint32_t due, period;
};
// The machine's queue of timed continuations, earliest first.
std::vector<scheduled_block> scheduled()
{
    // The entries are copied, so the result stays usable after the queue is cleared.
    std::vector<scheduled_block> out;
    for (const timed_continuation *t = vm_timed_queue_first(); t; t = t->next)
        out.push_back({t->pc, t->due, t->period});
    return out;
}

// Adds execution to the fixture: run compiles and executes a source's top-level code, and value
// then reads a variable out of static area 1. The variable is looked up by name, so value has to
// be called before reset_compiles forgets the symbols.
class codegen_run_test : public codegen_test
{
  protected:
    // Compiles and runs the top-level code; the stack must be balanced after.
    void run(const char *source, uint32_t clock = 0)
    {
        bool ok = false;
        compile(source, &ok);
        // Leaves run, but not the test that called it, when the compile fails; the caller's later
        // expectations are still evaluated.
        ASSERT_TRUE(ok);
        // The clock is set before the code runs, because in and every add it to their interval to
        // get a due time.
        vm_set_clock(clock);
        vm_run_main(code);
        // Register 7 is the stack pointer. A call sequence that dropped too few or too many bytes
        // would leave it away from the top at the end of the program.
        EXPECT_EQ(vm_state.registers[7], vm_stack_top()) << "the stack is not balanced";
        EXPECT_TRUE(messages.empty()) << messages[0];
    }

    // A top-level int32 variable's value.
    int32_t value(const char *variable)
    {
        symbol_record *s = find_variable(A(variable));
        // ASSERT needs a function returning void, so this one records the failure and goes on; a
        // variable that was not found reads as 0.
        EXPECT_TRUE(s && s->base == SYMBOL_BASE_STATIC_1) << variable;
        // Copied bytewise because variables are packed, so an offset need not be a multiple of the
        // value's size.
        int32_t v = 0;
        if (s)
            std::memcpy(&v, reinterpret_cast<const void *>(vm_static_area(1) + uint64_t(s->offset)),
                        sizeof v);
        return v;
    }

    void SetUp() override
    {
        codegen_test::SetUp();
        // The base SetUp installed the empty native_attach. No generated code drops the two
        // objects pushed for attach, so a run that called it would end with an unbalanced stack.
        codegen_attach_child_native = nullptr;
        vm_timed_queue_clear();
    }
    void TearDown() override
    {
        // Queued blocks refer to offsets in the code buffer, which the base TearDown frees, so the
        // queue is emptied first.
        vm_timed_queue_clear();
        codegen_test::TearDown();
    }
};

// Sources whose top-level int32 variables end with the given values.
const struct {
    const char *what;
    const char *source;
    // Names of top-level int32 variables with their final values; variables not listed are left
    // unchecked.
    std::vector<std::pair<const char *, int32_t>> values;
} run_cases[] = {
    {"loops count through their ranges",
     "int32 up\nint32 down\nint32 odd\nint32 s = -3\nint32 k\n"
     "loop int32 i = 1 .. 10\n  up += i\nend loop\n"
     "loop int32 j = 10 .. 1 step -3\n  down = down * 100 + j\nend loop\n"
     "loop k = 9 .. 0 step s\n  odd += 1\nend loop\n"
     "loop int32 n = 1 .. 100\n  if n == 4\n    exitloop\n  end if\n  odd += 10\nend loop\n",
     {{"up", 55},
      {"down", 10070401}, // 10, 7, 4, 1
      {"odd", 4 + 30}}},  // 9, 6, 3, 0; then n = 1, 2, 3
    {"switch runs the first match, else the default",
     "int32 a\nint32 b\nint32 c\n"
     "method pick(int32 v) returns int32\n"
     "  int32 r\n"
     "  switch v\n  case 1, 2\n    r = 10\n  case 2 .. 5\n    r = 20\n  else\n    r = 30\n  end switch\n"
     "  return r\n"
     "end\n"
     "a = pick(2)\nb = pick(4)\nc = pick(9)\n",
     {{"a", 10}, {"b", 20}, {"c", 30}}},
    {"calls keep frames and temporaries",
     "int32 f\nint32 g\nint32 h\nint32 q\nint32 r\n"
     "method fact(int32 n) returns int32\n"
     "  if n <= 1\n    return 1\n  end if\n"
     "  return n * fact(n - 1)\n"
     "end\n"
     "method divmod(int32 a, int32 b) returns int32, int32\n"
     "  int32 d = a / b\n"
     "  return d, a - d * b\n"
     "end\n"
     "method positive(int32 a) returns int32\n  if a > 0\n    return 1\n  end\nend\n"
     "f = fact(5)\n"
     "q, r = divmod(17, 5)\n"
     "g = positive(3) + 10 * positive(-3)\n"
     "h = 1 + (2 + (3 + fact(3)))\n",
     {{"f", 120},
      {"q", 3},
      {"r", 2},
      {"g", 1}, // falling off the end gives the zero result
      {"h", 12}}},
    {"increments around the value",
     "int32 a = 5\nint32 x = a++ + 1\nint32 y = ++a * 2\nint32 z = a\n",
     {{"x", 6}, {"y", 14}, {"z", 7}}},
};

// Checks results where the other tests check instructions. In the switch case 2 matches both case
// 1, 2 and case 2 .. 5, and a = 10 shows that the first one wins. For the increments a starts at
// 5: x = 5 + 1 = 6 and a becomes 6, then ++a makes it 7, so y = 14 and z = 7.
TEST_F(codegen_run_test, TopLevelVariablesEndWithTheComputedValues)
{
    for (const auto &c : run_cases) {
        SCOPED_TRACE(c.what);
        run(c.source);
        for (const auto &[variable, expected] : c.values) EXPECT_EQ(value(variable), expected) << variable;
        // The code is dropped before the trees and symbols it was made from, so its references on
        // string literals are gone when the literals are freed.
        vm_code_truncate(code, 0);
        reset_compiles();
    }
}

// Strings that pass through method frames (parameters, locals, results,
// temporaries saved across a call) keep no reference once the calls are
// over: the string of `keep` (its variable's own, made by the append) ends
// with the one reference of the variable, however many calls it went
// through, and the calls compute what they should.
const struct {
    const char *what;
    // Compiled into the program after keep and n, so the methods can read keep as a global.
    const char *methods; // declared before the loop
    // Any variable declared here must let go of the text before the body ends. That is why the
    // case with two results sets x to "" and copies it to y; both would otherwise still count as
    // holders.
    const char *body;    // the loop's body, run `calls` times
    // Worked out from the four letters of "keep". Adding "!" and "?" gives 6, keep + g() gives 8,
    // and scopes(1) gives 4, then 1 + 7, then 4 twice, 20 in total.
    int32_t n;           // what one call adds to n
} frame_string_cases[] = {
    {"a local takes the parameter, another string, the parameter again",
     "method f(string a) returns int32\n  string s = a\n  s = \"other\"\n  s = a\n  return s.length()\nend\n",
     "n += f(keep)\n", 4},
    {"a local string is the result", "method g() returns string\n  string s = keep\n  return s\nend\n",
     "n += g().length()\n", 4},
    {"a parameter is given another string",
     "method h(string a) returns int32\n  a = a + \"!\"\n  a += \"?\"\n  return a.length()\nend\n",
     "n += h(keep)\n", 6},
    {"several string results, one taken and one dropped",
     "method two(string a) returns string, string\n  string t = a\n  return t, a\nend\n",
     "string x\nstring y\nx, y = two(keep)\nn += x.length() + y.length()\nx = \"\"\ny = x\ntwo(keep)\n", 8},
    {"a string temporary lives across a call", "method g() returns string\n  return keep\nend\n",
     "n += (keep + g()).length()\n", 8},
    {"recursion hands the string down and back",
     "method down(string s, int32 depth) returns string\n  string t = s\n  if depth == 0\n    return t\n  "
     "end if\n"
     "  return down(t, depth - 1)\nend\n",
     "n += down(keep, 5).length()\n", 4},
    {"string locals of sibling scopes beside other locals",
     "method scopes(int32 k) returns int32\n  int32 r\n  if k > 0\n    string s = keep\n    r = s.length()\n "
     " end if\n"
     "  if k > 0\n    int64 big = 7\n    int32 small = 1\n    r += small\n    r += big\n  end if\n"
     "  loop int32 i = 1 .. 2\n    string u = keep\n    r += u.length()\n  end loop\n  return r\nend\n",
     "n += scopes(1)\n", 4 + 8 + 8},
};

// Checks the release rules of the frame listings at run time. Each case compares the sum in n, to
// show that the text stayed intact, and the reference count of keep, to show that no frame kept a
// hold on it.
TEST_F(codegen_run_test, StringsPassingThroughFramesKeepNoReference)
{
    for (const auto &c : frame_string_cases) {
        SCOPED_TRACE(c.what);
        // One call finds a wrong count at all, while 25 calls make an error that repeats with each
        // call add up to a large difference.
        for (int32_t calls : {1, 25}) {
            std::string source = std::string("string keep = \"k\"\nkeep += \"eep\"\nint32 n\n") + c.methods +
                                 "loop int32 call = 1 .. " + std::to_string(calls) + "\n" + c.body +
                                 "end loop\n";
            // A program starts with its static area clear; earlier runs left numbers there.
            std::memset(reinterpret_cast<void *>(vm_static_area(1)), 0, VM_STATIC_AREA_SIZE);
            // The stores that declare string variables release the slot's former content, so a
            // number left by an earlier case would be taken for a pointer. The area has to be
            // clear by this point.
            run(source.c_str());
            EXPECT_EQ(value("n"), c.n * calls) << "after " << calls;
            vm_reset(); // the registers' holds go
            // The symbol is still needed for its offset, so this comes before reset_compiles.
            symbol_record *keep = find_variable(A("keep"));
            ASSERT_NE(keep, nullptr);
            // The variable's slot holds a pointer to the text, copied out bytewise like the
            // integers in value.
            wstring *text = nullptr;
            std::memcpy(&text, reinterpret_cast<const void *>(vm_static_area(1) + uint64_t(keep->offset)),
                        sizeof text);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->refcount, 1) << "after " << calls << " calls";
            vm_code_truncate(code, 0);
            reset_compiles();
        }
    }
}

// A run that an error stops in the middle of its calls lets go of the
// strings its frames held (parameters, locals, result slots, temporaries
// saved across a call, arguments pushed for a call not yet made), as their
// returns would have: the string of `keep` ends with the one reference of
// its variable, whether the error stops the program's own run or a
// handler's, and however often.
const struct {
    const char *what;
    // May be empty, as in the case that fails inside a native's argument list.
    const char *methods; // declared before the failing statement
    // Divides by the variable zero, which is declared and never assigned. The divisor is a
    // variable, so the error comes when the code runs and the compile still succeeds.
    const char *failing; // a statement that ends in a run-time error
} stopped_frame_cases[] = {
    {"a parameter and a local of the failing method",
     "method f(string a) returns int32\n  string s = a + \"\"\n  s = a\n  return s.length() / zero\nend\n",
     "n += f(keep)\n"},
    {"the frames of several calls down to the failing one",
     "method down(string s, int32 depth) returns int32\n  string t = s\n  if depth == 0\n    return "
     "t.length() / "
     "zero\n  end if\n  return down(t, depth - 1)\nend\n",
     "n += down(keep, 4)\n"},
    {"a string argument pushed before the failing one",
     "method f(string a, int32 b) returns int32\n  return b\nend\n", "n += f(keep, 1 / zero)\n"},
    {"a native's string argument pushed before the failing one", "", "n += keep.mid(0, 1 / zero).length()\n"},
    {"a string temporary saved across the failing call",
     "method g() returns string\n  string s = keep\n  return s + (1 / zero)\nend\n",
     "n += (keep + g()).length()\n"},
    {"a method without a frame between two with frames",
     "method inner(string a) returns int32\n  return a.length() / zero\nend\n"
     "method bare()\n  n += inner(keep)\nend\n"
     "method outer(string a) returns int32\n  string t = a\n  bare()\n  return 1\nend\n",
     "n += outer(keep)\n"},
    {"a result slot already given a string",
     "method r(string a) returns string, int32\n  return a, 1 / zero\nend\n",
     "string x\nint32 y\nx, y = r(keep)\n"},
    {"the last of many calls of a hot loop",
     "method f(string a, int32 i) returns int32\n  string s = a\n  if i == 3000\n    return s.length() / "
     "zero\n "
     " end if\n  return 1\nend\n",
     "loop int32 i = 1 .. 3000\n  n += f(keep, i)\nend loop\n"},
};

// A stopped run never reaches the release code at the end of its methods, so the machine must find
// and release the string slots of the abandoned frames itself. Each case is run twice, once
// failing in the program's own run and once inside a method started separately.
TEST_F(codegen_run_test, StoppedRunsReleaseTheStringsOfTheirFrames)
{
    const std::string head = "string keep = \"k\"\nkeep += \"eep\"\nint32 n\nint32 zero\n";
    // Gives null if the variable is missing or its slot is empty, and the caller asserts on that.
    // It looks the symbol up again each time, because every case compiles keep anew.
    auto keep_text = [] {
        symbol_record *keep = find_variable(A("keep"));
        wstring *text = nullptr;
        if (keep)
            std::memcpy(&text, reinterpret_cast<const void *>(vm_static_area(1) + uint64_t(keep->offset)),
                        sizeof text);
        return text;
    };
    for (const auto &c : stopped_frame_cases)
        for (bool handler : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (handler ? " (a handler's run)" : " (the program's run)"));
            std::memset(reinterpret_cast<void *>(vm_static_area(1)), 0, VM_STATIC_AREA_SIZE);
            std::string source = head + c.methods;
            // For the handler variant the failing statement becomes the body of go. The main run
            // then just sets up the variables and finishes, and the error occurs in the separate
            // runs below.
            source += handler ? std::string("method go()\n") + c.failing + "end\n" : c.failing;
            bool ok = false;
            compile(source.c_str(), &ok);
            ASSERT_TRUE(ok);
            // Checked before the run: the run is meant to report an error, so the list is not
            // looked at afterwards.
            ASSERT_TRUE(messages.empty()) << messages[0];
            vm_run_main(code);
            if (handler) {
                // The method's offset in the buffer is where the handler's run starts; a value
                // above 0 confirms that its code was generated.
                symbol_record *go = find_method_symbol(A("go"), 0, nullptr);
                ASSERT_TRUE(go && go->code_offset > 0);
                // Three failing runs in a row make a reference or stack space lost per run add up.
                for (int32_t run = 0; run < 3; run++) {
                    // Compared with the value before the run rather than with the stack top, since
                    // the requirement is that a stopped run puts the pointer back where it found
                    // it.
                    uint64_t sp = vm_state.registers[7];
                    vm_run_code(code, go->code_offset, nullptr, false);
                    EXPECT_EQ(vm_state.registers[7], sp) << "a handler's run leaves the stack as it found it";
                }
            }
            vm_reset(); // the registers' holds go
            wstring *text = keep_text();
            ASSERT_NE(text, nullptr);
            // One too many means a frame's slot was skipped; one too few means a slot was released
            // twice and the variable is left with a text that may already be gone.
            EXPECT_EQ(text->refcount, 1);
            vm_code_truncate(code, 0);
            reset_compiles();
        }
}

// An `every` block started at clock T is first due at T + N, and each run
// schedules the next one N after it runs, so a late start never makes it
// run T / N times at once.
TEST_F(codegen_run_test, EveryIsFirstDueOneIntervalAfterItStarts)
{
    // Started at 10000 with an interval of 250, the first run is due at 10250. Counted from clock
    // 0, 10000 / 250 = 40 runs would already have been owed.
    run("int32 runs\nruns += 1 every 250\n", 10000);
    std::vector<scheduled_block> queued = scheduled();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].due, 10250u);
    // The queue does not repeat the block by itself; the SCHEDULE at the head of the block does,
    // which the second half of the test exercises.
    EXPECT_EQ(queued[0].period, 0u);

    // Keeps a copy of the entry and then empties the queue, so whatever is queued after the next
    // run must have come from the block itself.
    scheduled_block block = queued[0];
    vm_timed_queue_clear();
    // The block is run 10 units late. Its next due time is 10260 + 250 = 10510 and not 10500, so a
    // delay shifts the later runs and does not make them bunch up.
    vm_set_clock(10260);
    vm_run_code(code, block.pc, nullptr, false);
    EXPECT_EQ(value("runs"), 1);
    queued = scheduled();
    ASSERT_EQ(queued.size(), 1u);
    // The block schedules its own first instruction, so each further run includes the scheduling
    // step and the repetition continues.
    EXPECT_EQ(queued[0].pc, block.pc);
    EXPECT_EQ(queued[0].due, 10510u);
}

} // namespace
