// Shared libraries loaded at first use. The heavy libraries that only some
// classes need (movies, HTTP, databases, barcodes, Theora, JPEG, PNG, crypto,
// PDF, OpenGL, fonts, the spectrum transform, ODE, the window's SDL2 and X
// libraries, sound files, Ogg and Vorbis, the print system's libcups and the
// print dialog's GTK) are not linked: each function of theirs that the
// program calls is a small entry of ours (platform/lazy_tables.cpp) that
// jumps through a table slot. The first call of an entry loads its library
// group with dlopen, looks the function up and stores it in the slot, so
// later calls cost one indirect jump. An empty script therefore never maps
// them.
//
// A layer that can fail softly calls lazy_library_load first: false (with
// one "warn: " line in the log) when the group cannot be loaded, and the
// layer answers as when the library call itself fails. An entry whose
// library cannot be loaded at all logs the reason and ends the process, as
// a missing linked library would have.
//
// Thread-safe: loading is serialised, and slots are written atomically.
#pragma once

struct lazy_library {
    const char *label;          // named in log lines
    const char *const *sonames; // null-terminated, loaded in this order
    void *handles[8];
    int state; // 0 not tried, 1 loaded, -1 failed
};

extern "C" {
extern lazy_library lazy_lib_curl, lazy_lib_sqlite, lazy_lib_mariadb, lazy_lib_zbar, lazy_lib_theora,
    lazy_lib_ffmpeg, lazy_lib_gl, lazy_lib_jpeg, lazy_lib_png, lazy_lib_botan, lazy_lib_fonts, lazy_lib_cairo,
    lazy_lib_fftw, lazy_lib_ode, lazy_lib_spirv_cross, lazy_lib_sdl, lazy_lib_x11, lazy_lib_sndfile,
    lazy_lib_vorbis, lazy_lib_cups, lazy_lib_gtk;
}

// Loads the group (once): true when every library of it is loaded.
bool lazy_library_load(lazy_library *lib);
// True when the group is loaded, or when every library of it can be found
// where the dynamic loader looks (LD_LIBRARY_PATH, the loader's cache, the
// system folders); nothing is loaded.
bool lazy_library_findable(const lazy_library *lib);
// Address of a symbol (function or variable) of the group, loading it first;
// null when the group cannot be loaded or lacks the symbol.
void *lazy_library_symbol(lazy_library *lib, const char *name);

// GLEW keeps its entry points and extension flags in variables, which an
// entry cannot stand in for: a file that includes GLEW through this header
// reads them from the loaded library (one lookup per place of use).
#define GLEW_GET_FUN(x)                                                                                      \
    (*([]() {                                                                                                \
        static decltype(&x) at = static_cast<decltype(&x)>(lazy_library_symbol(&lazy_lib_gl, #x));           \
        static decltype(x) absent = nullptr;                                                                 \
        return at ? at : &absent;                                                                            \
    }()))
#define GLEW_GET_VAR(x)                                                                                      \
    (*([]() {                                                                                                \
        static const GLboolean *at = static_cast<const GLboolean *>(lazy_library_symbol(&lazy_lib_gl, #x));  \
        static const GLboolean absent = 0;                                                                   \
        return at ? at : &absent;                                                                            \
    }()))
