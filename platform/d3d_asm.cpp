// Shader assembly to GLSL (see platform/d3d_asm.h). One pass over the
// lines: each instruction becomes one GLSL statement on vec4 registers;
// the declarations follow from the registers the program used.
#include "platform/d3d_asm.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// The values index limits in asm_version and used in asm_state, so FILE_COUNT has to stay last.
// Vertex and pixel colour outputs share FILE_OCOLOR, since a program is of one kind and
// asm_parse_register refuses the other kind's name.
enum asm_file : int {
    FILE_TEMP,    // r
    FILE_INPUT,   // v
    FILE_CONST,   // c
    FILE_ADDRESS, // a0
    FILE_TEXTURE, // t
    FILE_SAMPLER, // s
    FILE_OPOS,
    FILE_OCOLOR, // oD0, oD1 (vertex); oC0 (pixel)
    FILE_OTEX,   // oT0..7
    FILE_OFOG,
    FILE_OPTS,
    FILE_ODEPTH,
    FILE_COUNT,
};

// Filled in by asm_parse_version. A limit of 0 is how a version lacks a register file:
// asm_check_register then refuses any index in it.
struct asm_version {
    bool vertex;
    int major, minor;
    int limits[FILE_COUNT]; // registers of each file, 0 none
};

struct asm_register {
    int file = -1;
    int index = 0;
    bool relative = false; // c[a0.x + index]
};

// The swizzle holds four letters at all times; asm_parse_source spreads shorter ones. The flags
// are independent, and asm_source_text applies them in a fixed order, not in the order they were
// written.
struct asm_source {
    asm_register reg;
    char swizzle[4] = {'x', 'y', 'z', 'w'};
    bool negate = false, complement = false, bias = false, bx2 = false, x2 = false;
    char divide = 0; // _dz/_db: x and y divided by z; _dw/_da: by w (texld, texcrd)
};

// The mask is a terminated string of components in xyzw order without repeats, which
// asm_parse_dest enforces. asm_emit_write relies on that when it compares it with "xyzw".
struct asm_dest {
    asm_register reg;
    char mask[5] = "xyzw";
};

// Everything one translation gathers. Statements are appended to body line by line, while used,
// defined, sampler_kind and usage note what the declarations need; asm_assemble puts those in
// front of body at the end. ok turns false at the first error and stays false, which stops the
// line loop.
struct asm_state {
    asm_version version{};
    std::string body;
    std::string errors;
    int line = 0;
    // 256 wide for the largest file, the vertex constants. Set by asm_check_register, and directly
    // for samplers and depth outputs that a version reaches without naming a register.
    bool used[FILE_COUNT][256] = {};
    bool defined[256] = {};
    float def_values[256][4] = {};
    int8_t usage[16];
    bool relative_used = false;
    bool ok = true;
    // Samplers: SAMPLER_BOUND in version 1 (the texture bound decides), else
    // the kind declared.
    int sampler_kind[16] = {};
    bool bumpenv_used = false;
    // Co-issue: where the last arithmetic write starts in body, -1 when the
    // next instruction cannot pair with it.
    long last_write_at = -1;
    char last_mask[5] = "";
    int temporaries = 0;
    // Version 1.4 phases: phase_marked after "phase"; arithmetic_seen within
    // the current phase; bem needs a phase to follow.
    bool phase_marked = false, arithmetic_seen = false, bem_used = false;
    // texm3x2 / texm3x3: the rows so far (pad instructions), the register the
    // next row writes and the source they all read.
    int matrix_rows = 0, matrix_size = 0, matrix_next = -1, matrix_source = -1;
};

// The first three values index the table of GLSL sampler types in asm_assemble. SAMPLER_BOUND lies
// past its end and has to be handled before the lookup.
enum : int {
    SAMPLER_2D = 0,
    SAMPLER_CUBE = 1,
    SAMPLER_VOLUME = 2,
    SAMPLER_BOUND = 3,
};

// Messages add up: when asm_check_register has reported a bad index, its caller may append a more
// general line for the same instruction. Text beyond the buffer is cut.
void asm_error(asm_state *s, const char *what)
{
    char text[160];
    std::snprintf(text, sizeof text, "line %d: %s\n", s->line, what);
    s->errors += text;
    s->ok = false;
}

char asm_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
bool asm_is_space(char c)
{
    // The carriage return counts as space, so sources with CRLF line ends trim to the same text.
    // The newline is absent because the lines are already split at it.
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string asm_trim(const std::string &t)
{
    size_t a = 0, b = t.size();
    while (a < b && asm_is_space(t[a])) a++;
    while (b > a && asm_is_space(t[b - 1])) b--;
    return t.substr(a, b - a);
}

std::string asm_lowered(const std::string &t)
{
    std::string out = t;
    for (char &c : out) c = asm_lower(c);
    return out;
}

// A decimal number with optional sign, fraction and exponent; false when the
// text is anything else.
bool asm_number(const std::string &t, float *out)
{
    // Parsed by hand, so the decimal point does not depend on the C locale. "-2.5e1f" gives sign
    // -1 and value 2.5, the exponent makes it 25, the f is skipped and the result is -25. "1." is
    // accepted, "." is not, as it has no digit.
    size_t i = 0, n = t.size();
    double sign = 1;
    if (i < n && (t[i] == '-' || t[i] == '+')) sign = t[i++] == '-' ? -1 : 1;
    double value = 0;
    int digits = 0;
    while (i < n && t[i] >= '0' && t[i] <= '9' && digits < 40) value = value * 10 + (t[i++] - '0'), digits++;
    if (i < n && t[i] == '.') {
        i++;
        double scale = 0.1;
        while (i < n && t[i] >= '0' && t[i] <= '9') {
            // Fraction digits after the fortieth are consumed without being added. In the whole
            // part the fortieth digit ends the loop, and a longer number then fails at the check
            // for left-over text.
            if (digits < 40) value += (t[i] - '0') * scale;
            scale *= 0.1;
            i++;
            digits++;
        }
    }
    if (!digits) return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        int esign = 1, e = 0;
        if (i < n && (t[i] == '-' || t[i] == '+')) esign = t[i++] == '-' ? -1 : 1;
        if (i >= n || t[i] < '0' || t[i] > '9') return false;
        while (i < n && t[i] >= '0' && t[i] <= '9') e = e < 100 ? e * 10 + (t[i++] - '0') : (i++, e);
        // The exponent stops growing once it has three digits, so this loop runs at most 999
        // times. Too large a result is refused below; a tiny one becomes 0.
        for (int k = 0; k < e; k++) value = esign > 0 ? value * 10 : value / 10;
    }
    if (i < n && t[i] == 'f') i++;
    if (i != n || value > 3.4e38) return false;
    *out = float(sign * value);
    return true;
}

bool asm_parse_version(const std::string &word, asm_version *v)
{
    std::string w = asm_lowered(word);
    // Lets the older spelling with dots through: "vs.1.1" becomes "vs_1_1".
    for (char &c : w)
        if (c == '.') c = '_';
    struct known {
        const char *name;
        bool vertex;
        int major, minor;
    };
    static const known versions[] = {
        {"vs_1_1", true, 1, 1},  {"vs_2_0", true, 2, 0},  {"ps_1_1", false, 1, 1}, {"ps_1_2", false, 1, 2},
        {"ps_1_3", false, 1, 3}, {"ps_1_4", false, 1, 4}, {"ps_2_0", false, 2, 0}};
    for (const known &k : versions) {
        if (w != k.name) continue;
        *v = asm_version{k.vertex, k.major, k.minor, {}};
        // Besides checking indices, these limits size the output: asm_assemble declares as many
        // temporaries as FILE_TEMP allows. The constant limits must fit the arrays it declares,
        // vc[256] and pc[32]. Version 1 pixel programs get no sampler file, as their texture
        // instructions take the sampler from a register number.
        int *l = v->limits;
        if (k.vertex) {
            l[FILE_TEMP] = 12, l[FILE_INPUT] = 16, l[FILE_CONST] = 256, l[FILE_ADDRESS] = 1;
            l[FILE_OPOS] = 1, l[FILE_OCOLOR] = 2, l[FILE_OTEX] = 8, l[FILE_OFOG] = 1, l[FILE_OPTS] = 1;
        } else if (k.major == 1) {
            bool p14 = k.minor == 4;
            l[FILE_TEMP] = p14 ? 6 : 2, l[FILE_INPUT] = 2, l[FILE_CONST] = 8, l[FILE_TEXTURE] = p14 ? 6 : 4;
        } else {
            l[FILE_TEMP] = 12, l[FILE_INPUT] = 2, l[FILE_CONST] = 32, l[FILE_TEXTURE] = 8,
            l[FILE_SAMPLER] = 16;
            l[FILE_OCOLOR] = 4, l[FILE_ODEPTH] = 1;
        }
        return true;
    }
    return false;
}

// Register name and index: r0, v3, c12, a0, t1, s0, oPos, oD0, oT3, oFog,
// oPts, oC0, oDepth, and c[a0.x + n] / c[n].
bool asm_parse_register(asm_state *s, const std::string &text, asm_register *out)
{
    std::string t = asm_lowered(text);
    struct named {
        const char *name;
        int file;
        bool numbered;
    };
    // The first entry that matches as a prefix settles the register, with no second try. Hence
    // "odepth" stands before "od", which would otherwise take it and fail on the rest.
    static const named names[] = {
        {"opos", FILE_OPOS, false},     {"ofog", FILE_OFOG, false}, {"opts", FILE_OPTS, false},
        {"odepth", FILE_ODEPTH, false}, {"od", FILE_OCOLOR, true},  {"oc", FILE_OCOLOR, true},
        {"ot", FILE_OTEX, true},        {"r", FILE_TEMP, true},     {"v", FILE_INPUT, true},
        {"c", FILE_CONST, true},        {"a", FILE_ADDRESS, true},  {"t", FILE_TEXTURE, true},
        {"s", FILE_SAMPLER, true}};
    for (const named &n : names) {
        size_t len = std::strlen(n.name);
        if (t.compare(0, len, n.name) != 0) continue;
        // oD names colour outputs of vertex programs only, oC of pixel ones.
        if (n.file == FILE_OCOLOR && ((t[1] == 'd') != s->version.vertex)) return false;
        std::string rest = t.substr(len);
        out->file = n.file;
        out->index = 0;
        out->relative = false;
        // Names without a number must match to the end, so "oposx" is refused here.
        if (!n.numbered) return rest.empty();
        if (n.file == FILE_CONST && !rest.empty() && rest[0] == '[') {
            // c[a0.x + n], c[n]
            if (rest.back() != ']') return false;
            std::string inside = rest.substr(1, rest.size() - 2), digits;
            for (char c : inside)
                if (!asm_is_space(c)) digits += c;
            // With the spaces gone, "a0.x+4" sets relative and index 4, and a bare "a0.x" means
            // index 0. "c[4]" is the same as "c4". A minus sign is no digit, so "a0.x-1" fails in
            // the loop below.
            if (digits.compare(0, 4, "a0.x") == 0) {
                out->relative = true;
                digits = digits.substr(4);
                if (!digits.empty() && digits[0] == '+') digits = digits.substr(1);
                if (digits.empty()) digits = "0";
            }
            rest = digits;
        }
        // Four digits at most keep the sum far from overflow. Whether the index exists in this
        // version is left to asm_check_register.
        if (rest.empty() || rest.size() > 4) return false;
        int v = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out->index = v;
        return true;
    }
    return false;
}

bool asm_check_register(asm_state *s, const asm_register &r)
{
    // More than a check: the register is marked as used here, and asm_assemble declares
    // attributes, texture outputs and declared samplers from those marks. An instruction that
    // names such a register in body without passing through here would produce GLSL with an
    // undeclared name.
    int limit = r.file >= 0 && r.file < FILE_COUNT ? s->version.limits[r.file] : 0;
    if (r.relative && (!s->version.vertex || r.file != FILE_CONST)) {
        asm_error(s, "relative addressing is only for vertex constants");
        return false;
    }
    // For a relative constant this tests the written offset alone; the value of a0 is known when
    // the program runs, where asm_register_name's clamp bounds the sum.
    if (r.index < 0 || r.index >= limit) {
        asm_error(s, limit ? "register index out of range" : "register not available in this version");
        return false;
    }
    s->used[r.file][r.index] = true;
    if (r.relative) s->relative_used = true;
    return true;
}

// The four components a swizzle or mask text names (xyzw or rgba).
bool asm_components(const std::string &t, char out[4], size_t *count)
{
    // Writes as many entries of out as the text has letters and leaves the others alone, so
    // callers must go by count.
    if (t.empty() || t.size() > 4) return false;
    for (size_t i = 0; i < t.size(); i++) {
        char c = asm_lower(t[i]);
        switch (c) {
            case 'r': c = 'x'; break;
            case 'g': c = 'y'; break;
            case 'b': c = 'z'; break;
            case 'a': c = 'w'; break;
            default: break;
        }
        if (c != 'x' && c != 'y' && c != 'z' && c != 'w') return false;
        out[i] = c;
    }
    *count = t.size();
    return true;
}

// Peels the text from the outside in: sign, "1-", swizzle, modifier, register. "-r0_bx2.xy" sets
// negate, takes "xy" as the swizzle and "bx2" as the modifier, and leaves "r0" for
// asm_parse_register. It does not check the index; callers follow with asm_check_register.
bool asm_parse_source(asm_state *s, std::string t, asm_source *out)
{
    t = asm_trim(t);
    *out = asm_source{};
    if (!t.empty() && t[0] == '-') {
        out->negate = true;
        t = asm_trim(t.substr(1));
    }
    if (t.size() > 2 && t[0] == '1' && t[1] == '-') {
        out->complement = true;
        t = asm_trim(t.substr(2));
    }
    // Swizzle after the last '.' that follows the register (not inside [ ]).
    size_t bracket = t.rfind(']');
    // The dot in "c[a0.x + 3]" belongs to the address, so a dot counts as a swizzle only behind
    // the closing bracket, as in "c[a0.x + 3].y".
    size_t dot = t.rfind('.');
    std::string swizzle;
    if (dot != std::string::npos && (bracket == std::string::npos || dot > bracket)) {
        swizzle = t.substr(dot + 1);
        t = t.substr(0, dot);
    }
    size_t under = t.find('_');
    std::string mod;
    if (under != std::string::npos) {
        mod = asm_lowered(t.substr(under + 1));
        t = t.substr(0, under);
    }
    if (!mod.empty()) {
        // Source modifiers exist in version 1 pixel programs alone, and the divisions just in 1.4.
        // Elsewhere an underscore with text behind it makes the operand invalid.
        if (s->version.vertex || s->version.major != 1) return false;
        if (mod == "bias")
            out->bias = true;
        else if (mod == "bx2")
            out->bx2 = true;
        else if (mod == "x2")
            out->x2 = true;
        else if ((mod == "dz" || mod == "db") && s->version.minor == 4)
            out->divide = 'z';
        else if ((mod == "dw" || mod == "da") && s->version.minor == 4)
            out->divide = 'w';
        else
            return false;
    }
    if (!asm_parse_register(s, t, &out->reg)) return false;
    if (!swizzle.empty()) {
        size_t n = 0;
        char comp[4];
        if (!asm_components(swizzle, comp, &n)) return false;
        // A short swizzle repeats its last letter: ".xy" becomes xyyy and ".w" becomes wwww.
        for (size_t i = 0; i < 4; i++) out->swizzle[i] = comp[i < n ? i : n - 1];
    }
    return true;
}

bool asm_parse_dest(asm_state *s, std::string t, asm_dest *out)
{
    t = asm_trim(t);
    *out = asm_dest{};
    size_t dot = t.find('.');
    if (dot != std::string::npos) {
        size_t n = 0;
        char comp[4];
        if (!asm_components(t.substr(dot + 1), comp, &n)) return false;
        // A write mask names components in order, each once.
        static const char order[] = "xyzw";
        int last = -1;
        for (size_t i = 0; i < n; i++) {
            int at = int(std::strchr(order, comp[i]) - order);
            // Position must rise from letter to letter, which refuses both "yx" and "xx".
            if (at <= last) return false;
            last = at;
        }
        std::memcpy(out->mask, comp, n);
        out->mask[n] = 0;
        t = t.substr(0, dot);
    }
    // Relative constants are not destinations. The register's index and whether it may be written
    // are still open here.
    if (!asm_parse_register(s, t, &out->reg) || out->reg.relative) return false;
    return true;
}

// The GLSL text that stands for a register when it is read or written. It assumes an index that
// passed asm_check_register, because defined is indexed with it.
std::string asm_register_name(const asm_state *s, const asm_register &r)
{
    char name[48];
    switch (r.file) {
        case FILE_TEMP: std::snprintf(name, sizeof name, "r%d", r.index); break;
        case FILE_INPUT:
            if (s->version.vertex)
                std::snprintf(name, sizeof name, "v%d", r.index);
            else
                std::snprintf(name, sizeof name, "%s", r.index == 0 ? "gl_Color" : "gl_SecondaryColor");
            break;
        case FILE_CONST: {
            // A constant set by def is named d0, d1 and so on, and takes precedence over the
            // uniform of that number. The test looks at what has been defined so far, so a def
            // affects the instructions after it. Relative reads go to the uniform array, clamped
            // to its 256 entries.
            const char *array = s->version.vertex ? "vc" : "pc";
            if (r.relative)
                std::snprintf(name, sizeof name, "%s[clamp(int(a0.x) + %d, 0, 255)]", array, r.index);
            else if (s->defined[r.index])
                std::snprintf(name, sizeof name, "d%d", r.index);
            else if (!s->version.vertex && s->version.major == 1)
                // Pixel constants of version 1 hold -1 .. 1.
                std::snprintf(name, sizeof name, "clamp(%s[%d], -1.0, 1.0)", array, r.index);
            else
                std::snprintf(name, sizeof name, "%s[%d]", array, r.index);
            break;
        }
        case FILE_ADDRESS: std::snprintf(name, sizeof name, "a0"); break;
        case FILE_TEXTURE:
            // Version 1.1 to 1.3 texture registers hold what tex wrote; later
            // versions read the coordinates.
            if (!s->version.vertex && s->version.major == 1 && s->version.minor < 4)
                std::snprintf(name, sizeof name, "t%d", r.index);
            else
                std::snprintf(name, sizeof name, "gl_TexCoord[%d]", r.index);
            break;
        case FILE_SAMPLER: std::snprintf(name, sizeof name, "s%d", r.index); break;
        case FILE_OPOS: return "oPos";
        case FILE_OCOLOR:
            std::snprintf(name, sizeof name, s->version.vertex ? "oD%d" : "oC%d", r.index);
            break;
        case FILE_OTEX: std::snprintf(name, sizeof name, "oT%d", r.index); break;
        case FILE_OFOG: return "oFog";
        case FILE_OPTS: return "oPts";
        case FILE_ODEPTH: return "oDepth";
        default: return "vec4(0.0)";
    }
    return name;
}

// Outputs and samplers are missing here, so an arithmetic instruction that reads one is refused.
bool asm_readable(int file)
{
    return file == FILE_TEMP || file == FILE_INPUT || file == FILE_CONST || file == FILE_TEXTURE ||
           file == FILE_ADDRESS;
}

std::string asm_source_text(const asm_state *s, const asm_source &src)
{
    std::string e = asm_register_name(s, src.reg);
    // The order matters. Division works on the plain register, the swizzle picks from its result,
    // then come scale and bias, then "1-", and the sign last. So "-r0_bx2" yields "(-(2.0 * r0 -
    // 1.0))", and not the bias applied to a negated register.
    if (src.divide) {
        std::string d(1, src.divide);
        e = "vec4((" + e + ").xy / (" + e + ")." + d + ", (" + e + ").zw)";
    }
    if (std::memcmp(src.swizzle, "xyzw", 4) != 0) e = "(" + e + ")." + std::string(src.swizzle, 4);
    if (src.bias) e = "(" + e + " - 0.5)";
    if (src.bx2) e = "(2.0 * " + e + " - 1.0)";
    if (src.x2) e = "(2.0 * " + e + ")";
    if (src.complement) e = "(1.0 - " + e + ")";
    if (src.negate) e = "(-" + e + ")";
    return e;
}

// The component a scalar instruction reads: the swizzle's last (w without one).
std::string asm_scalar(const asm_state *s, const asm_source &src)
{
    return "(" + asm_source_text(s, src) + ")." + std::string(1, src.swizzle[3]);
}

// One line taken apart by asm_split, still as text. Which operands are valid depends on the
// instruction and is decided by the functions that translate it.
struct asm_instruction {
    std::string op;
    std::vector<std::string> modifiers;
    std::vector<std::string> operands;
    bool coissue = false; // '+': runs beside the instruction before it
};

bool asm_split(const std::string &line, asm_instruction *out)
{
    std::string t = asm_trim(line);
    out->coissue = !t.empty() && t[0] == '+';
    if (out->coissue) t = asm_trim(t.substr(1));
    size_t end = 0;
    while (end < t.size() && !asm_is_space(t[end])) end++;
    std::string head = asm_lowered(t.substr(0, end));
    std::string rest = asm_trim(t.substr(end));
    size_t at = 0;
    out->op.clear();
    out->modifiers.clear();
    out->operands.clear();
    // Splits the head at underscores: "mul_x2_sat" becomes op "mul" with modifiers "x2" and "sat",
    // and "dcl_2d" becomes "dcl" with "2d". Declarations thus carry their usage as a modifier.
    while (at <= head.size()) {
        size_t next = head.find('_', at);
        std::string part = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (out->op.empty())
            out->op = part;
        else
            out->modifiers.push_back(part);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    // Operands: commas outside brackets.
    std::string current;
    int depth = 0;
    // The bracket depth keeps a comma inside an address from splitting an operand.
    for (char c : rest) {
        if (c == '[') depth++;
        if (c == ']') depth--;
        if (c == ',' && depth == 0) {
            out->operands.push_back(asm_trim(current));
            current.clear();
        } else {
            current += c;
        }
    }
    // A trailing comma leaves an empty last operand in place, so "mov r0, r1," has three operands
    // and fails the count instead of passing unnoticed.
    if (!asm_trim(current).empty() || !out->operands.empty()) out->operands.push_back(asm_trim(current));
    return !out->op.empty();
}

// dcl_usage vN (vertex), dcl tN / vN (pixel 2.0), dcl_2d / dcl_cube /
// dcl_volume sN.
void asm_declare(asm_state *s, const asm_instruction &in)
{
    if (in.operands.size() != 1) return asm_error(s, "dcl takes one register");
    asm_dest d;
    if (!asm_parse_dest(s, in.operands[0], &d)) return asm_error(s, "bad register");
    // This also marks the register as used, so a declared vertex input gets its attribute even if
    // no instruction reads it.
    if (!asm_check_register(s, d.reg)) return;
    std::string usage = in.modifiers.empty() ? "" : in.modifiers[0];
    // asm_sample looks at the kind while it translates a texld, so the declaration has to precede
    // the read. A version 2 sampler without one counts as 2D, the zero value of the table.
    if (d.reg.file == FILE_SAMPLER) {
        if (usage == "2d")
            s->sampler_kind[d.reg.index] = SAMPLER_2D;
        else if (usage == "cube")
            s->sampler_kind[d.reg.index] = SAMPLER_CUBE;
        else if (usage == "volume")
            s->sampler_kind[d.reg.index] = SAMPLER_VOLUME;
        else
            asm_error(s, "samplers are 2d, cube or volume");
        return;
    }
    if (!s->version.vertex) {
        // Pixel inputs have fixed GLSL names, so their declarations are checked and produce no
        // text.
        if (!usage.empty() || (d.reg.file != FILE_TEXTURE && d.reg.file != FILE_INPUT))
            asm_error(s, "bad declaration");
        return;
    }
    if (d.reg.file != FILE_INPUT) return asm_error(s, "only input registers are declared");
    struct known {
        const char *name;
        int8_t usage;
    };
    static const known usages[] = {{"position", 0}, {"normal", 1}, {"color", 2}, {"texcoord", 3}};
    // Usages are numbered in a row, with the texture sets following on: position 0, normal 1,
    // color 2, texcoord to texcoord2 3 to 5. "texcoord2" has set 2 and gives 3 + 2 = 5. The
    // numbers end up in the "// inputs" line, from which d3d_read_inputs takes them.
    for (const known &k : usages) {
        size_t len = std::strlen(k.name);
        if (usage.compare(0, len, k.name) != 0) continue;
        std::string n = usage.substr(len);
        int set = 0;
        if (n.size() > 1 || (n.size() == 1 && (n[0] < '0' || n[0] > '9'))) break;
        if (!n.empty()) set = n[0] - '0';
        if (k.usage != 3 && set != 0)
            return asm_error(s, "only the first position, normal and colour are fed");
        if (k.usage == 3 && set > 2) return asm_error(s, "texture coordinate set out of range");
        s->usage[d.reg.index] = int8_t(k.usage + set);
        return;
    }
    asm_error(s, "unknown declaration usage");
}

// Adds nothing to body. The four numbers wait in def_values until asm_assemble writes them as a
// const vec4 ahead of main.
void asm_define(asm_state *s, const asm_instruction &in)
{
    if (in.operands.size() != 5) return asm_error(s, "def takes a register and four numbers");
    asm_register r;
    if (!asm_parse_register(s, in.operands[0], &r) || r.file != FILE_CONST || r.relative)
        return asm_error(s, "def needs a constant register");
    if (r.index < 0 || r.index >= s->version.limits[FILE_CONST])
        return asm_error(s, "register index out of range");
    for (int i = 0; i < 4; i++)
        if (!asm_number(in.operands[size_t(i) + 1], &s->def_values[r.index][i]))
            return asm_error(s, "bad number");
    // The same range that asm_register_name clamps the version 1 uniforms to, so a constant
    // behaves alike whichever way it was set.
    if (!s->version.vertex && s->version.major == 1)
        for (float &f : s->def_values[r.index]) f = f < -1 ? -1 : f > 1 ? 1 : f;
    // Set last, so a def with a bad number does not count as defined.
    s->defined[r.index] = true;
}

// Instructions: name, operand count, the stage it belongs to (0 both, 1
// vertex, 2 pixel).
struct asm_opcode {
    const char *name;
    // Operands after the destination. Not consulted for names that start with "tex", as
    // asm_texture counts their operands itself.
    int sources;
    int stage;
};

// A new arithmetic instruction needs an entry here and a branch in asm_value; with the entry alone
// it ends in "unknown instruction".
const asm_opcode asm_opcodes[] = {
    {"mov", 1, 0},    {"add", 2, 0},      {"sub", 2, 0},      {"mul", 2, 0},    {"mad", 3, 0},
    {"dp3", 2, 0},    {"dp4", 2, 0},      {"rcp", 1, 0},      {"rsq", 1, 0},    {"min", 2, 0},
    {"max", 2, 0},    {"slt", 2, 1},      {"sge", 2, 1},      {"exp", 1, 0},    {"log", 1, 0},
    {"expp", 1, 1},   {"logp", 1, 1},     {"lit", 1, 1},      {"dst", 2, 1},    {"frc", 1, 0},
    {"abs", 1, 0},    {"nrm", 1, 0},      {"pow", 2, 0},      {"crs", 2, 0},    {"lrp", 3, 2},
    {"cmp", 3, 2},    {"cnd", 3, 2},      {"dp2add", 3, 2},   {"m4x4", 2, 0},   {"m4x3", 2, 0},
    {"m3x4", 2, 0},   {"m3x3", 2, 0},     {"m3x2", 2, 0},     {"mova", 1, 1},   {"sincos", 1, 0},
    {"tex", 0, 2},    {"texcoord", 0, 2}, {"texld", 2, 2},    {"texldp", 2, 2}, {"texldb", 2, 2},
    {"texcrd", 1, 2}, {"texkill", 0, 2},  {"texdepth", 0, 2}, {"bem", 2, 2},
};

const asm_opcode *asm_find(const std::string &op)
{
    for (const asm_opcode &o : asm_opcodes)
        if (op == o.name) return &o;
    return nullptr;
}

// Spreads a scalar over four components, because asm_emit_write appends the write mask to the
// value and so needs a vec4.
std::string asm_vec(const std::string &scalar)
{
    return "vec4(" + scalar + ")";
}

// The value an arithmetic instruction computes, as a vec4 expression.
bool asm_value(asm_state *s, const std::string &op, const std::vector<asm_source> &src, const asm_dest &d,
               std::string *out)
{
    // Operand texts may appear several times in one expression, as in nrm; they have no side
    // effects, so repeating them changes nothing.
    auto S = [&](size_t i) { return asm_source_text(s, src[i]); };
    auto X = [&](size_t i) { return asm_scalar(s, src[i]); };
    // GLSL's mix takes the weight last, so the three-source choices appear in reverse: lrp is
    // mix(src2, src1, src0). For cmp the weight is 1 where src0 is at least 0, so -0.2 picks src2
    // and 0 picks src1. For cnd it must exceed 0.5, so exactly 0.5 picks src2. The roots,
    // logarithms and powers take the absolute value first, as a negative argument is undefined in
    // GLSL.
    if (op == "mov" || op == "mova") {
        std::string v = S(0);
        // The address register holds whole numbers: mov rounds down and mova rounds to the
        // nearest, so 1.7 becomes 1 by mov and 2 by mova.
        if (d.reg.file == FILE_ADDRESS) v = op == "mova" ? "floor(" + v + " + 0.5)" : "floor(" + v + ")";
        *out = v;
    } else if (op == "add")
        *out = "(" + S(0) + " + " + S(1) + ")";
    else if (op == "sub")
        *out = "(" + S(0) + " - " + S(1) + ")";
    else if (op == "mul")
        *out = "(" + S(0) + " * " + S(1) + ")";
    else if (op == "mad")
        *out = "(" + S(0) + " * " + S(1) + " + " + S(2) + ")";
    else if (op == "dp3")
        *out = asm_vec("dot((" + S(0) + ").xyz, (" + S(1) + ").xyz)");
    else if (op == "dp4")
        *out = asm_vec("dot(" + S(0) + ", " + S(1) + ")");
    else if (op == "rcp")
        *out = asm_vec("1.0 / " + X(0));
    else if (op == "rsq")
        *out = asm_vec("inversesqrt(abs(" + X(0) + "))");
    else if (op == "min")
        *out = "min(" + S(0) + ", " + S(1) + ")";
    else if (op == "max")
        *out = "max(" + S(0) + ", " + S(1) + ")";
    else if (op == "slt")
        *out = "vec4(lessThan(" + S(0) + ", " + S(1) + "))";
    else if (op == "sge")
        *out = "vec4(greaterThanEqual(" + S(0) + ", " + S(1) + "))";
    else if (op == "exp")
        *out = asm_vec("exp2(" + X(0) + ")");
    else if (op == "log")
        *out = asm_vec("log2(abs(" + X(0) + "))");
    else if (op == "expp")
        *out = "d3d_expp(" + X(0) + ")";
    else if (op == "logp")
        *out = "d3d_logp(" + X(0) + ")";
    else if (op == "lit")
        *out = "d3d_lit(" + S(0) + ")";
    else if (op == "dst")
        *out = "vec4(1.0, (" + S(0) + ").y * (" + S(1) + ").y, (" + S(0) + ").z, (" + S(1) + ").w)";
    else if (op == "frc")
        *out = "fract(" + S(0) + ")";
    else if (op == "abs")
        *out = "abs(" + S(0) + ")";
    else if (op == "nrm")
        *out = "(" + S(0) + " * inversesqrt(dot((" + S(0) + ").xyz, (" + S(0) + ").xyz)))";
    else if (op == "pow")
        *out = asm_vec("pow(abs(" + X(0) + "), " + X(1) + ")");
    else if (op == "crs")
        *out = "vec4(cross((" + S(0) + ").xyz, (" + S(1) + ").xyz), 0.0)";
    else if (op == "lrp")
        *out = "mix(" + S(2) + ", " + S(1) + ", " + S(0) + ")";
    else if (op == "cmp")
        *out = "mix(" + S(2) + ", " + S(1) + ", vec4(greaterThanEqual(" + S(0) + ", vec4(0.0))))";
    else if (op == "cnd")
        *out = "mix(" + S(2) + ", " + S(1) + ", vec4(greaterThan(" + S(0) + ", vec4(0.5))))";
    else if (op == "dp2add")
        *out = asm_vec("dot((" + S(0) + ").xy, (" + S(1) + ").xy) + " + X(2));
    else if (op == "sincos")
        *out = "vec4(cos(" + X(0) + "), sin(" + X(0) + "), 0.0, 0.0)";
    else
        return false;
    return true;
}

// m4x4 and its kin: one dot product per row of consecutive registers.
bool asm_matrix(asm_state *s, const std::string &op, const std::vector<asm_source> &src, std::string *out)
{
    // Read from the name: "m4x3" has 4 columns and 3 rows. With c4 as the matrix it takes the dot
    // products with c4, c5 and c6, and the fourth component is the "0.0" filled in below.
    int columns = op[1] - '0', rows = op[3] - '0';
    asm_source m = src[1];
    if (m.negate || m.complement || m.bias || m.bx2 || m.x2 || std::memcmp(m.swizzle, "xyzw", 4) != 0)
        return asm_error(s, "the matrix operand takes no modifiers"), false;
    std::string v = asm_source_text(s, src[0]);
    std::string parts[4];
    for (int k = 0; k < 4; k++) parts[k] = "0.0";
    for (int k = 0; k < rows; k++) {
        asm_source row = m;
        row.reg.index = m.reg.index + k;
        // The operand check covered the first row, so the further ones are checked, and marked as
        // used, here. Rows of a relative matrix are left to the clamp in their name.
        if (!m.reg.relative && !asm_check_register(s, row.reg)) return false;
        std::string r = asm_source_text(s, row);
        parts[k] = columns == 4 ? "dot(" + v + ", " + r + ")" : "dot((" + v + ").xyz, (" + r + ").xyz)";
    }
    *out = "vec4(" + parts[0] + ", " + parts[1] + ", " + parts[2] + ", " + parts[3] + ")";
    return true;
}

// Common end of arithmetic and texture reads: applies the result modifiers, then appends one
// masked assignment to body. The value must be a vec4 expression.
void asm_emit_write(asm_state *s, const asm_dest &d, std::string value,
                    const std::vector<std::string> &modifiers, bool coissue = false)
{
    for (const std::string &m : modifiers) {
        if (m == "sat") continue;
        if (m == "pp" || m == "centroid") continue;
        static const char *const scales[] = {"x2", "x4", "x8", "d2", "d4", "d8"};
        static const char *const factors[] = {"2.0", "4.0", "8.0", "0.5", "0.25", "0.125"};
        bool known = false;
        for (int i = 0; i < 6; i++)
            if (m == scales[i]) {
                if (s->version.vertex) return asm_error(s, "result scaling is for pixel programs");
                value = "(" + value + " * " + factors[i] + ")";
                known = true;
            }
        if (!known) return asm_error(s, "unknown instruction modifier");
    }
    // A second pass, so saturation comes after scaling whatever their order in the name: with
    // "_x2_sat" a value of 0.3 gives 0.6, and 0.8 gives 1.0 and not 1.6.
    for (const std::string &m : modifiers)
        if (m == "sat") value = "clamp(" + value + ", 0.0, 1.0)";
    std::string name = asm_register_name(s, d.reg);
    std::string mask = d.mask;
    if (coissue) {
        // The pair writes different components; both read before either
        // writes: this value goes to a temporary ahead of the first's write.
        for (const char *c = d.mask; *c; c++)
            if (std::strchr(s->last_mask, *c))
                return asm_error(s, "co-issued instructions write different components");
        // Suppose the pair is "mul r0.xyz, r0, v0" and "+mov r0.w, r0". The text of the first
        // write is cut off body, "vec4 q0 = r0;" goes in, the first write returns behind it, and
        // r0.w is then assigned from q0. Without this the second would read the r0 the first had
        // just changed. The counter gives each pair its own name.
        std::string q = "q" + std::to_string(s->temporaries++);
        std::string first = s->body.substr(size_t(s->last_write_at));
        s->body.resize(size_t(s->last_write_at));
        s->body += "    vec4 " + q + " = " + value + ";\n" + first;
        value = q;
    }
    // Taken before the append, so it points at the start of this statement, where a co-issued
    // successor has to cut.
    s->last_write_at = long(s->body.size());
    std::memcpy(s->last_mask, d.mask, sizeof s->last_mask);
    if (mask == "xyzw")
        s->body += "    " + name + " = " + value + ";\n";
    else
        s->body += "    " + name + "." + mask + " = (" + value + ")." + mask + ";\n";
}

// Answers by register file for the arithmetic instructions. Pixel programs pass for a0 here too,
// but have no such register, so asm_check_register stops them.
bool asm_writable(const asm_state *s, int file)
{
    if (file == FILE_TEMP || file == FILE_ADDRESS) return true;
    if (s->version.vertex)
        return file == FILE_OPOS || file == FILE_OCOLOR || file == FILE_OTEX || file == FILE_OFOG ||
               file == FILE_OPTS;
    if (s->version.major == 1) return file == FILE_TEXTURE && s->version.minor < 4;
    return file == FILE_OCOLOR || file == FILE_ODEPTH;
}

// A sample of the sampler's texture at coord (a vec4 expression); variant
// 'p' divides by w, 'b' biases the level by w. Version 1 samplers read
// what is bound (the d3d_texN macros of asm_assemble).
std::string asm_sample(asm_state *s, int sampler, const std::string &coord, char variant = 0)
{
    // Marked directly, since version 1 programs have no sampler registers to check. The mark makes
    // asm_assemble declare the uniform.
    s->used[FILE_SAMPLER][sampler] = true;
    std::string n = std::to_string(sampler), c = "(" + coord + ")";
    if (s->version.major == 1) {
        s->sampler_kind[sampler] = SAMPLER_BOUND;
        return "d3d_tex" + n + "(" + coord + ")";
    }
    int kind = s->sampler_kind[sampler];
    const char *call = kind == SAMPLER_CUBE     ? "textureCube("
                       : kind == SAMPLER_VOLUME ? "texture3D("
                                                : "texture2D(";
    std::string at = kind == SAMPLER_2D ? c + ".xy" : c + ".xyz";
    // GLSL has no projected cube lookup, so a cube read with 'p' falls through to the plain one at
    // the end.
    if (variant == 'p' && kind == SAMPLER_2D) return "texture2DProj(s" + n + ", " + c + ")";
    if (variant == 'p' && kind == SAMPLER_VOLUME) return "texture3DProj(s" + n + ", " + c + ")";
    if (variant == 'b') return call + ("s" + n) + ", " + at + ", " + c + ".w)";
    return call + ("s" + n) + ", " + at + ")";
}

// The ps_1_1 .. ps_1_3 texture-addressing instructions: "op tM, tN" (and
// a constant for texm3x3spec). Each reads the coordinates of its own stage
// M and the register N written before it; the matrix ones run over two or
// three consecutive instructions (pads, then the one that samples).
struct asm_addressing {
    const char *name;
    int minor;  // the first version 1.x that has it
    int matrix; // 2 or 3 for the texm3x2 / texm3x3 family, else 0
    bool pad;
};

// The version column is the second half of 1.x: texdp3 is accepted from ps_1_2 and texm3x2depth in
// ps_1_3 alone.
const asm_addressing asm_addressings[] = {
    {"texbem", 1, 0, false},       {"texbeml", 1, 0, false},     {"texdp3", 2, 0, false},
    {"texdp3tex", 2, 0, false},    {"texreg2ar", 1, 0, false},   {"texreg2gb", 1, 0, false},
    {"texreg2rgb", 2, 0, false},   {"texm3x2pad", 1, 2, true},   {"texm3x2tex", 1, 2, false},
    {"texm3x2depth", 3, 2, false}, {"texm3x3pad", 1, 3, true},   {"texm3x3tex", 1, 3, false},
    {"texm3x3", 2, 3, false},      {"texm3x3spec", 1, 3, false}, {"texm3x3vspec", 1, 3, false},
};

const asm_addressing *asm_find_addressing(const std::string &op)
{
    for (const asm_addressing &a : asm_addressings)
        if (op == a.name) return &a;
    return nullptr;
}

void asm_addressing_line(asm_state *s, const asm_instruction &in, const asm_addressing &a)
{
    const asm_version &v = s->version;
    if (v.major != 1 || v.minor >= 4 || v.minor < a.minor)
        return asm_error(s, "instruction not available in this version");
    bool specular = std::strcmp(a.name, "texm3x3spec") == 0;
    if (in.operands.size() != (specular ? 3u : 2u)) return asm_error(s, "wrong number of operands");
    asm_dest d;
    asm_source src;
    if (!asm_parse_dest(s, in.operands[0], &d) || d.reg.file != FILE_TEXTURE ||
        std::strcmp(d.mask, "xyzw") != 0)
        return asm_error(s, "needs a texture register to write");
    if (!asm_parse_source(s, in.operands[1], &src) || src.reg.file != FILE_TEXTURE ||
        std::memcmp(src.swizzle, "xyzw", 4) != 0 || src.negate || src.complement || src.bias || src.bx2 ||
        src.x2)
        return asm_error(s, "needs a texture register to read");
    if (!asm_check_register(s, d.reg) || !asm_check_register(s, src.reg)) return;
    if (!in.modifiers.empty()) return asm_error(s, "texture addressing takes no modifiers");
    int m = d.reg.index, n = src.reg.index;
    // Texture stages are worked through in rising order. It also means t0 cannot be the
    // destination, as there is no register before it.
    if (n >= m) return asm_error(s, "the register read must be one an earlier stage wrote");
    std::string tn = "t" + std::to_string(n), ms = std::to_string(m);
    std::string coord = "gl_TexCoord[" + ms + "]";
    std::string row = "dot(" + coord + ".xyz, " + tn + ".xyz)";
    std::string out = "    t" + ms + " = ";
    if (a.matrix) {
        // matrix_rows counts the pads seen, and 0 means no matrix is open. For "texm3x3pad t1,
        // t0", "texm3x3pad t2, t0", "texm3x3tex t3, t0" the first sets size 3, source 0 and next
        // 2; the second matches and sets next 3; the third arrives with two rows done and samples
        // stage 3.
        if (s->matrix_rows == 0) {
            if (!a.pad) return asm_error(s, "the matrix starts with its pad instructions");
            s->matrix_size = a.matrix;
            s->matrix_source = n;
        } else if (a.matrix != s->matrix_size || m != s->matrix_next || n != s->matrix_source) {
            return asm_error(s, "the matrix rows take consecutive registers and one source");
        }
        // The last row must not be a pad and the earlier ones must be: with size 3, pads belong at
        // counts 0 and 1, the sampling instruction at 2.
        if (a.pad != (s->matrix_rows < a.matrix - 1))
            return asm_error(s,
                             a.pad ? "too many pad instructions" : "the matrix lacks its pad instructions");
        s->matrix_next = m + 1;
        if (a.pad) {
            s->body += "    float d3d_row" + ms + " = " + row + ";\n";
            s->matrix_rows++;
            return;
        }
        // Closes the matrix. Until then asm_instruction_line refuses anything that is not a matrix
        // instruction.
        s->matrix_rows = 0;
        // The pads left their dot products in variables numbered by stage. At m = 3 with three
        // rows these are d3d_row1 and d3d_row2, and the last product is written inline. With two
        // rows, first and second name the same variable.
        std::string first = "d3d_row" + std::to_string(m - a.matrix + 1);
        std::string second = "d3d_row" + std::to_string(m - 1);
        if (a.matrix == 2) {
            if (std::strcmp(a.name, "texm3x2depth") == 0) {
                // Depth z / w of the two rows (1 when w is 0).
                s->used[FILE_ODEPTH][0] = true;
                s->body += "    oDepth = vec4(" + row + " == 0.0 ? 1.0 : clamp(" + first + " / " + row +
                           ", 0.0, 1.0));\n";
                return;
            }
            s->body += out + asm_sample(s, m, "vec4(" + first + ", " + row + ", 0.0, 1.0)") + ";\n";
            return;
        }
        std::string normal = "vec3(" + first + ", " + second + ", " + row + ")";
        if (std::strcmp(a.name, "texm3x3") == 0) {
            s->body += out + "vec4(" + normal + ", 1.0);\n";
            return;
        }
        if (std::strcmp(a.name, "texm3x3tex") == 0) {
            s->body += out + asm_sample(s, m, "vec4(" + normal + ", 1.0)") + ";\n";
            return;
        }
        // The eye vector reflected about the normal: a constant, or the w
        // of the three rows' coordinates.
        std::string eye;
        if (specular) {
            asm_source e;
            if (!asm_parse_source(s, in.operands[2], &e) || e.reg.file != FILE_CONST ||
                !asm_check_register(s, e.reg))
                return asm_error(s, "texm3x3spec reads its eye vector from a constant");
            eye = "(" + asm_source_text(s, e) + ").xyz";
        } else {
            // Each row's coordinates carry one component of the eye vector in w, so at m = 3 it is
            // assembled from stages 1, 2 and 3.
            eye = "vec3(gl_TexCoord[" + std::to_string(m - 2) + "].w, gl_TexCoord[" + std::to_string(m - 1) +
                  "].w, " + coord + ".w)";
        }
        s->body += out + asm_sample(s, m, "vec4(d3d_reflect(" + normal + ", " + eye + "), 1.0)") + ";\n";
        return;
    }
    std::string op = a.name;
    if (op == "texbem" || op == "texbeml") {
        // The stage's bump matrix turns the register's (du, dv).
        s->bumpenv_used = true;
        // The matrix is packed so that u gains x * du + z * dv and v gains y * du + w * dv. With
        // (0.1, 0, 0, 0.1) and (du, dv) = (0.5, -0.5) the coordinates move by (0.05, -0.05).
        // texbeml then multiplies the sample, in a second statement, by the source's z times a
        // scale plus an offset.
        std::string b = "d3d_bumpenv[" + ms + "]";
        std::string shifted = coord + ".xy + vec2(" + b + ".x * " + tn + ".x + " + b + ".z * " + tn + ".y, " +
                              b + ".y * " + tn + ".x + " + b + ".w * " + tn + ".y)";
        s->body += out + asm_sample(s, m, "vec4(" + shifted + ", 0.0, 1.0)") + ";\n";
        if (op == "texbeml")
            s->body += out + "t" + ms + " * (" + tn + ".z * d3d_luminance[" + ms + "].x + d3d_luminance[" +
                       ms + "].y);\n";
    } else if (op == "texdp3") {
        s->body += out + "vec4(" + row + ");\n";
    } else if (op == "texdp3tex") {
        s->body += out + asm_sample(s, m, "vec4(" + row + ", 0.0, 0.0, 1.0)") + ";\n";
    } else if (op == "texreg2ar") {
        s->body += out + asm_sample(s, m, "vec4(" + tn + ".w, " + tn + ".x, 0.0, 1.0)") + ";\n";
    } else if (op == "texreg2gb") {
        s->body += out + asm_sample(s, m, "vec4(" + tn + ".y, " + tn + ".z, 0.0, 1.0)") + ";\n";
    } else {
        s->body += out + asm_sample(s, m, "vec4(" + tn + ".xyz, 1.0)") + ";\n";
    }
}

// tex tN / texcoord tN (1.1 to 1.3); texld rN, tM (1.4); texld rN, tM, sK
// (2.0); texcrd rN, tM; texkill; texdepth r5 (1.4).
void asm_texture(asm_state *s, const asm_instruction &in, const std::string &op)
{
    const asm_version &v = s->version;
    char line[160];
    // Covers the whole family in 1.4, texkill and texcrd included. asm_phase clears the flag,
    // which is why texture reads are possible again after it.
    if (v.major == 1 && v.minor == 4 && s->arithmetic_seen)
        return asm_error(s, "texture instructions come before the arithmetic of their phase");
    if (op == "texkill") {
        if (in.operands.size() != 1) return asm_error(s, "texkill takes one register");
        asm_source k;
        if (!asm_parse_source(s, in.operands[0], &k) || !asm_check_register(s, k.reg) || k.divide)
            return asm_error(s, "bad register");
        std::string e = asm_source_text(s, k);
        // Version 1.1 to 1.3 kills by the register's texture coordinates.
        if (v.major == 1 && v.minor < 4 && k.reg.file == FILE_TEXTURE) {
            std::snprintf(line, sizeof line, "gl_TexCoord[%d]", k.reg.index);
            e = line;
        }
        // One negative component of xyz is enough: (0.2, -0.1, 0) discards the pixel, (0.2, 0, 0)
        // keeps it. w is not looked at.
        s->body += "    if (any(lessThan((" + e + ").xyz, vec3(0.0)))) discard;\n";
        return;
    }
    if (op == "texdepth") {
        // Depth r5.r / r5.g (1 when g is 0), in the second phase.
        asm_dest d;
        if (v.major != 1 || v.minor != 4) return asm_error(s, "instruction not available in this version");
        if (in.operands.size() != 1 || !asm_parse_dest(s, in.operands[0], &d) || d.reg.file != FILE_TEMP ||
            d.reg.index != 5 || std::strcmp(d.mask, "xyzw") != 0 || !asm_check_register(s, d.reg))
            return asm_error(s, "texdepth writes r5");
        if (!s->phase_marked) return asm_error(s, "texdepth belongs to the second phase");
        s->used[FILE_ODEPTH][0] = true;
        s->body += "    oDepth = vec4(r5.y == 0.0 ? 1.0 : clamp(r5.x / r5.y, 0.0, 1.0));\n";
        return;
    }
    if (op == "tex" || op == "texcoord") {
        if (v.major != 1 || v.minor >= 4) return asm_error(s, "instruction not available in this version");
        asm_dest d;
        if (in.operands.size() != 1 || !asm_parse_dest(s, in.operands[0], &d) || d.reg.file != FILE_TEXTURE)
            return asm_error(s, "needs one texture register");
        if (!asm_check_register(s, d.reg)) return;
        std::snprintf(line, sizeof line, "gl_TexCoord[%d]", d.reg.index);
        // tex replaces the register with a sample of its own stage; texcoord stores the
        // coordinates themselves, held to 0 .. 1 and with w set to 1.
        if (op == "tex")
            s->body +=
                "    t" + std::to_string(d.reg.index) + " = " + asm_sample(s, d.reg.index, line) + ";\n";
        else
            s->body +=
                "    t" + std::to_string(d.reg.index) + " = vec4(clamp(" + line + ".xyz, 0.0, 1.0), 1.0);\n";
        return;
    }
    // texld / texldp / texldb / texcrd
    if (v.major == 1 && v.minor < 4) return asm_error(s, "instruction not available in this version");
    bool crd = op == "texcrd";
    if (crd && v.major != 1) return asm_error(s, "instruction not available in this version");
    // Version 2 names its sampler as a third operand. In 1.4 the destination's number selects it,
    // so "texld r2, t0" reads stage 2 with the coordinates of stage 0.
    size_t wanted = v.major == 2 && !crd ? 3 : 2;
    if (op != "texld" && !crd && v.major != 2)
        return asm_error(s, "instruction not available in this version");
    if (in.operands.size() != wanted) return asm_error(s, "wrong number of operands");
    asm_dest d;
    asm_source coord;
    if (!asm_parse_dest(s, in.operands[0], &d) || d.reg.file != FILE_TEMP || !asm_check_register(s, d.reg))
        return asm_error(s, "bad destination");
    if (!asm_parse_source(s, in.operands[1], &coord) || !asm_check_register(s, coord.reg))
        return asm_error(s, "bad source");
    // In 1.4, texcrd copies from a t register alone, while texld may also take its coordinates
    // from an r register, subject to the phase test below.
    if (v.major == 1 && coord.reg.file != FILE_TEXTURE && !(coord.reg.file == FILE_TEMP && !crd))
        return asm_error(s, "bad source");
    // A dependent read of 1.4 takes what the first phase computed.
    if (v.major == 1 && coord.reg.file == FILE_TEMP && !s->phase_marked)
        return asm_error(s, "texld reads a temporary register only after phase");
    int sampler = d.reg.index;
    if (wanted == 3) {
        asm_register sr;
        if (!asm_parse_register(s, in.operands[2], &sr) || sr.file != FILE_SAMPLER ||
            !asm_check_register(s, sr))
            return asm_error(s, "needs a sampler");
        sampler = sr.index;
    } else if (!crd) {
        if (sampler >= s->version.limits[FILE_TEXTURE]) return asm_error(s, "register index out of range");
    }
    std::string c = asm_source_text(s, coord);
    // A copy of the coordinates without sampling, so the sampler number worked out above is not
    // needed. Mask and modifiers still apply.
    if (crd) return asm_emit_write(s, d, c, in.modifiers);
    char variant = op == "texldp" ? 'p' : op == "texldb" ? 'b' : 0;
    asm_emit_write(s, d, asm_sample(s, sampler, c, variant), in.modifiers);
}

// phase (1.4): the texture reads after it may use what the arithmetic
// before it computed.
void asm_phase(asm_state *s)
{
    if (s->version.vertex || s->version.major != 1 || s->version.minor != 4)
        return asm_error(s, "instruction not available in this version");
    if (s->phase_marked) return asm_error(s, "a program has one phase instruction");
    s->phase_marked = true;
    // Opens a new round of texture reads; the temporaries keep the values they have, which is what
    // the later reads build on.
    s->arithmetic_seen = false;
}

void asm_instruction_line(asm_state *s, const asm_instruction &in)
{
    const std::string &op = in.op;
    // The position is saved and cleared before anything else, so that a co-issue can pair with
    // just the line before it. A nop, a declaration or a texture read in between leaves -1 behind
    // and breaks the pair.
    long pair_at = s->last_write_at;
    s->last_write_at = -1;
    if (in.coissue) {
        if (s->version.vertex || s->version.major != 1)
            return asm_error(s, "co-issue is for version 1 pixel programs");
        if (pair_at < 0) return asm_error(s, "a co-issued instruction pairs with the arithmetic before it");
    }
    const asm_addressing *addressing = asm_find_addressing(op);
    // Stands before the nop test, so not even a nop may come between the rows of a matrix.
    if (s->matrix_rows > 0 && (!addressing || !addressing->matrix))
        return asm_error(s, "the matrix lacks its last row");
    if (op == "nop") return;
    if (op == "dcl") return asm_declare(s, in);
    if (op == "def") return asm_define(s, in);
    if (op == "phase") return asm_phase(s);
    if (addressing) {
        if (s->version.vertex) return asm_error(s, "instruction not available in this kind of program");
        return asm_addressing_line(s, in, *addressing);
    }
    const asm_opcode *o = asm_find(op);
    if (!o) return asm_error(s, ("unknown or unsupported instruction '" + op + "'").c_str());
    if ((o->stage == 1 && !s->version.vertex) || (o->stage == 2 && s->version.vertex))
        return asm_error(s, "instruction not available in this kind of program");
    // Texture instructions have their own operand rules and leave before the general count.
    // asm_emit_write may have set last_write_at on the way, so it is cleared again afterwards: a
    // sample is not half of a pair.
    if (op.compare(0, 3, "tex") == 0) {
        if (in.coissue) return asm_error(s, "a co-issued instruction pairs with the arithmetic before it");
        asm_texture(s, in, op);
        s->last_write_at = -1;
        return;
    }
    if (in.operands.size() != size_t(o->sources) + 1) return asm_error(s, "wrong number of operands");
    asm_dest d;
    if (!asm_parse_dest(s, in.operands[0], &d)) return asm_error(s, "bad destination");
    // Tests the file before asm_check_register looks at the index, so a register that cannot be
    // written is not marked as used by this operand.
    if (!asm_writable(s, d.reg.file)) return asm_error(s, "register cannot be written");
    if (!asm_check_register(s, d.reg)) return;
    std::vector<asm_source> src(size_t(o->sources));
    for (int i = 0; i < o->sources; i++) {
        if (!asm_parse_source(s, in.operands[size_t(i) + 1], &src[size_t(i)]))
            return asm_error(s, "bad source");
        if (!asm_readable(src[size_t(i)].reg.file)) return asm_error(s, "register cannot be read");
        if (!asm_check_register(s, src[size_t(i)].reg)) return;
        if (src[size_t(i)].divide) return asm_error(s, "_dz and _dw are for texld and texcrd");
    }
    if (d.reg.file == FILE_ADDRESS && (op != "mov" && op != "mova"))
        return asm_error(s, "a0 is written by mov");
    std::string value;
    if (op == "bem") {
        // (dest.r, dest.g) = src0.rg + the bump matrix of the destination's
        // stage times src1.rg; in the first phase.
        if (s->version.major != 1 || s->version.minor != 4)
            return asm_error(s, "instruction not available in this version");
        if (d.reg.file != FILE_TEMP || std::strcmp(d.mask, "xy") != 0)
            return asm_error(s, "bem writes rN.rg");
        if (s->phase_marked) return asm_error(s, "bem belongs to the first phase");
        s->bem_used = s->bumpenv_used = true;
        // The matrix is that of the destination's number: "bem r1.rg, r0, r2" uses d3d_bumpenv[1].
        // The two zeros fill the value up to a vec4; the required mask discards them.
        std::string b = "d3d_bumpenv[" + std::to_string(d.reg.index) + "]";
        std::string a = asm_source_text(s, src[0]), c = asm_source_text(s, src[1]);
        value = "vec4((" + a + ").x + " + b + ".x * (" + c + ").x + " + b + ".z * (" + c + ").y, (" + a +
                ").y + " + b + ".y * (" + c + ").x + " + b + ".w * (" + c + ").y, 0.0, 0.0)";
    } else if (op[0] == 'm' && op.size() == 4 && op[2] == 'x') {
        // The name test on the branch lets m4x4 and its kin in and keeps out mova, whose third
        // letter is a v, and mad, which is too short.
        if (!asm_matrix(s, op, src, &value)) return;
    } else if (!asm_value(s, op, src, d, &value)) {
        return asm_error(s, "unknown instruction");
    }
    if (!s->version.vertex && s->version.major == 1) s->arithmetic_seen = true;
    // asm_emit_write needs the first write's position to cut body there. It is cleared again after
    // the write, so a third instruction cannot join the pair.
    if (in.coissue) s->last_write_at = pair_at;
    asm_emit_write(s, d, value, in.modifiers, in.coissue);
    if (in.coissue) s->last_write_at = -1;
}

std::string asm_float(float f)
{
    char text[32];
    // Nine significant digits are enough to bring back the same float.
    std::snprintf(text, sizeof text, "%.9g", double(f));
    std::string t = text;
    // Makes a whole number read as a floating constant: 1 becomes "1.0", while "0.5" and "1e+20"
    // stay as they are.
    if (t.find_first_of(".eE") == std::string::npos && t.find("inf") == std::string::npos) t += ".0";
    return t;
}

std::string asm_assemble(const asm_state *s)
{
    const asm_version &v = s->version;
    // GLSL wants #version ahead of everything but comments and space, so the inputs line comes
    // second. With v0 as position, v1 as normal and v3 as texcoord it reads "// inputs 0 1 -1 3"
    // followed by -1 for the rest. The order from here on is uniforms, helper functions,
    // constants, then main, as GLSL needs names declared before use.
    std::string out = "#version 120\n// inputs";
    for (int i = 0; i < 16; i++) out += " " + std::to_string(s->usage[i]);
    out += "\n";
    char line[200];
    if (v.vertex) {
        out += "uniform vec4 vc[256];\nuniform vec2 d3d_half_pixel;\n";
        for (int i = 0; i < 16; i++)
            if (s->used[FILE_INPUT][i]) {
                std::snprintf(line, sizeof line, "attribute vec4 v%d;\n", i);
                out += line;
            }
        // Helpers that asm_value calls by name. d3d_expp(2.5) is (4, 0.5, 2 to the 2.5, 1), and
        // d3d_logp(6) is (2, 1.5, log2(6), 1); 0 is caught first because its logarithm is
        // undefined. d3d_lit gives no specular part when the diffuse input is not positive, and
        // holds the exponent to -128 .. 128.
        out += "vec4 d3d_expp(float x) { float f = floor(x); return vec4(exp2(f), x - f, exp2(x), 1.0); }\n"
               "vec4 d3d_logp(float x) { float a = abs(x); if (a == 0.0) return vec4(-1e38, 1.0, -1e38, 1.0);"
               " float e = floor(log2(a)); return vec4(e, a / exp2(e), log2(a), 1.0); }\n"
               "vec4 d3d_lit(vec4 s) { float d = max(s.x, 0.0); float p = s.x > 0.0 ?"
               " pow(max(s.y, 0.0), clamp(s.w, -128.0, 128.0)) : 0.0; return vec4(1.0, d, p, 1.0); }\n";
    } else {
        out += "uniform vec4 pc[32];\n";
        // asm_addressing_line and bem set the flag. The arrays are indexed by stage, so they span
        // the eight there are.
        if (s->bumpenv_used) out += "uniform vec4 d3d_bumpenv[8];\nuniform vec2 d3d_luminance[8];\n";
        static const char *const types[] = {"sampler2D", "samplerCube", "sampler3D"};
        for (int i = 0; i < 16; i++) {
            if (!s->used[FILE_SAMPLER][i]) continue;
            int kind = s->sampler_kind[i];
            if (kind != SAMPLER_BOUND) {
                out += std::string("uniform ") + types[kind] + " s" + std::to_string(i) + ";\n";
                continue;
            }
            // Version 1: the kind of texture bound at the draw, which the
            // layer defines as D3D_KINDn (0 2D, 1 cube, 2 volume).
            std::snprintf(line, sizeof line,
                          "#ifndef D3D_KIND%d\n#define D3D_KIND%d 0\n#endif\n#if D3D_KIND%d == 1\n"
                          "uniform samplerCube s%d;\n#define d3d_tex%d(c) textureCube(s%d, (c).xyz)\n",
                          i, i, i, i, i, i);
            out += line;
            // The block is written in two parts because together they would not fit in line. One
            // of three definitions of d3d_texN survives the preprocessor, so body can call it
            // without knowing the kind; unless D3D_KINDn is defined ahead of this text, it is 2D.
            std::snprintf(
                line, sizeof line,
                "#elif D3D_KIND%d == 2\nuniform sampler3D s%d;\n#define d3d_tex%d(c) texture3D(s%d, "
                "(c).xyz)\n"
                "#else\nuniform sampler2D s%d;\n#define d3d_tex%d(c) texture2D(s%d, (c).xy)\n#endif\n",
                i, i, i, i, i, i, i);
            out += line;
        }
        // Dividing by dot(n, n) spares normalising: for n = (0, 0, 2) and e = (0, 1, 1) the factor
        // is 2 * 2 / 4 = 1, and the result is (0, 0, 2) - e = (0, -1, 1).
        if (v.major == 1)
            out += "vec3 d3d_reflect(vec3 n, vec3 e) { return 2.0 * dot(n, e) / dot(n, n) * n - e; }\n";
    }
    for (int i = 0; i < 256; i++)
        if (s->defined[i]) {
            out += "const vec4 d" + std::to_string(i) + " = vec4(" + asm_float(s->def_values[i][0]) + ", " +
                   asm_float(s->def_values[i][1]) + ", " + asm_float(s->def_values[i][2]) + ", " +
                   asm_float(s->def_values[i][3]) + ");\n";
        }
    out += "void main()\n{\n";
    // Declared and zeroed whether used or not, so a read before the first write yields 0 and not
    // an undefined value.
    for (int i = 0; i < v.limits[FILE_TEMP]; i++) {
        std::snprintf(line, sizeof line, "    vec4 r%d = vec4(0.0);\n", i);
        out += line;
    }
    if (v.vertex) {
        // Starting values stand for outputs the program does not write: white diffuse, no specular
        // colour, fog factor 1, point size 1. The texture outputs are declared only when used, and
        // the copies at the end of main go by the same test.
        out += "    vec4 a0 = vec4(0.0);\n    vec4 oPos = vec4(0.0, 0.0, 0.0, 1.0);\n"
               "    vec4 oD0 = vec4(1.0);\n    vec4 oD1 = vec4(0.0);\n    vec4 oFog = vec4(1.0);\n"
               "    vec4 oPts = vec4(1.0);\n";
        for (int i = 0; i < 8; i++)
            if (s->used[FILE_OTEX][i]) {
                std::snprintf(line, sizeof line, "    vec4 oT%d = vec4(0.0, 0.0, 0.0, 1.0);\n", i);
                out += line;
            }
    } else if (v.major == 1 && v.minor < 4) {
        for (int i = 0; i < v.limits[FILE_TEXTURE]; i++) {
            std::snprintf(line, sizeof line, "    vec4 t%d = vec4(0.0);\n", i);
            out += line;
        }
    } else if (v.major == 2) {
        // oC0 is declared even if unused, since the end of main reads it for gl_FragColor.
        for (int i = 0; i < 4; i++)
            if (i == 0 || s->used[FILE_OCOLOR][i])
                out += "    vec4 oC" + std::to_string(i) + " = vec4(0.0);\n";
    }
    // Starts at the pixel's own depth. It reaches gl_FragDepth only if an instruction marked the
    // depth output as used.
    if (!v.vertex) out += "    vec4 oDepth = vec4(gl_FragCoord.z);\n";
    out += s->body;
    // The shift is multiplied by w because the division by w comes later; that way it has the same
    // size on screen at any distance.
    if (v.vertex) {
        // Pixel centres lie on whole window coordinates in this model.
        out += "    gl_Position = oPos;\n    gl_Position.xy += d3d_half_pixel * oPos.w;\n"
               "    gl_FrontColor = oD0;\n    gl_FrontSecondaryColor = oD1;\n"
               "    gl_FogFragCoord = oFog.x;\n    gl_PointSize = oPts.x;\n";
        for (int i = 0; i < 8; i++)
            if (s->used[FILE_OTEX][i]) {
                std::snprintf(line, sizeof line, "    gl_TexCoord[%d] = oT%d;\n", i, i);
                out += line;
            }
    } else {
        // Extra colour outputs go to the draw buffers of their number.
        bool several = s->used[FILE_OCOLOR][1] || s->used[FILE_OCOLOR][2] || s->used[FILE_OCOLOR][3];
        // Version 1 has no output register: what r0 holds at the end is the pixel's colour.
        if (v.major == 1)
            out += "    gl_FragColor = r0;\n";
        else if (!several)
            out += "    gl_FragColor = oC0;\n";
        // GLSL forbids writing gl_FragColor and gl_FragData in one program, so with further
        // outputs in use colour 0 goes through gl_FragData as well.
        for (int i = 0; i < 4 && several; i++)
            if (i == 0 || s->used[FILE_OCOLOR][i])
                out += "    gl_FragData[" + std::to_string(i) + "] = oC" + std::to_string(i) + ";\n";
        // Left out otherwise, because a program that assigns gl_FragDepth anywhere must do so on
        // every path, and one that does not keeps the fixed depth.
        if (s->used[FILE_ODEPTH][0]) out += "    gl_FragDepth = oDepth.x;\n";
    }
    out += "}\n";
    return out;
}

} // namespace

// Returns 0 with the GLSL text, or -1. glsl and vertex are written on success alone; errors, when
// given, is overwritten either way and is empty after success. Any of the three may be null.
int d3d_asm_translate(const char *source, size_t length, std::string *glsl, std::string *errors, bool *vertex)
{
    asm_state *s = new asm_state{};
    for (int8_t &u : s->usage) u = -1;
    int result = -1;
    std::string text(source ? source : "", source ? length : 0);
    if (!source || length > D3D_ASM_MAX_SOURCE) {
        asm_error(s, "program missing or too long");
    } else {
        // Comments run from ';' or "//" to the end of the line.
        bool have_version = false;
        int instructions = 0;
        size_t at = 0;
        // Ends at the first error, so later lines are not examined. The comparison includes the
        // size itself, which lets a last line without a newline through.
        while (at <= text.size() && s->ok) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            s->line++;
            size_t cut = line.find(';');
            size_t slashes = line.find("//");
            // npos is the largest value, so this takes the earlier of the two marks even when one
            // of them is missing.
            if (slashes < cut) cut = slashes;
            if (cut != std::string::npos) line = line.substr(0, cut);
            line = asm_trim(line);
            if (line.empty()) continue;
            // The text is taken by length, so it may hold a zero byte; refused here, before parts
            // of the line are handled as C strings.
            if (line.find('\0') != std::string::npos) {
                asm_error(s, "unexpected character");
                break;
            }
            // The whole first line that is neither empty nor a comment must be the version;
            // anything behind it on that line makes it unknown. Nothing can be parsed earlier, as
            // the limits come from it.
            if (!have_version) {
                if (!asm_parse_version(line, &s->version)) {
                    asm_error(
                        s,
                        "the program must start with its version (vs_1_1, vs_2_0, ps_1_1 .. ps_1_4, ps_2_0)");
                    break;
                }
                have_version = true;
                continue;
            }
            // Declarations, defs and nops count as well; the version line does not.
            if (++instructions > D3D_ASM_MAX_INSTRUCTIONS) {
                asm_error(s, "too many instructions");
                break;
            }
            asm_instruction in;
            if (!asm_split(line, &in)) {
                asm_error(s, "bad instruction");
                break;
            }
            asm_instruction_line(s, in);
        }
        if (s->ok && !have_version) asm_error(s, "empty program");
        // These two conditions show up only at the end of the text: a matrix whose pads were not
        // followed by the sampling row, and a bem without the phase that has to come after it.
        if (s->ok && s->matrix_rows > 0) asm_error(s, "the matrix lacks its last row");
        if (s->ok && s->bem_used && !s->phase_marked) asm_error(s, "bem belongs to the first phase");
        if (s->ok) {
            // Runs last because the declarations depend on what the complete program used.
            if (glsl) *glsl = asm_assemble(s);
            if (vertex) *vertex = s->version.vertex;
            result = 0;
        }
    }
    if (errors) *errors = s->errors;
    delete s;
    return result;
}
