// What the tests that draw through the OpenGL device share: bringing the
// device up on the window (as the first frame that draws does), keeping
// Mesa's driver loaded for the leak check, reading back frame-buffer pixels
// and comparing colours with llvmpipe's rounding.
#pragma once
#include "app/classes.h"
#include "host/window.h"
#include "platform/window.h"
#include "render/context.h"
#include "render/device.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <dlfcn.h>
#include <link.h>

// Mesa's drivers keep a few allocations of their own for the whole run.
// They are told apart by the driver's module, which therefore stays
// mapped until the leak check (the window layer would unload it).
extern "C" inline const char *__lsan_default_suppressions()
{
    return "leak:_dri.so\n";
}

inline void keep_gl_driver_loaded()
{
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
                dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// The classes and an open window of width x height, for a suite whose
// tests all draw: whether the window opened.
inline bool offscreen_window_start(int32_t width, int32_t height)
{
    register_all_classes();
    window_record *w = window_state_new();
    w->width = width;
    w->height = height;
    return window_open() == 0;
}

// The window record goes, and the window layer lets the driver free what it
// keeps per display.
inline void offscreen_window_end()
{
    window_state_free();
    pw_shutdown();
}

// A new render context with a device of the renderer and shader type, made
// with its log captured into *log: whether the device was made.
inline bool offscreen_device_open(int32_t renderer, int32_t shader, std::string *log)
{
    render_init();
    render_set_renderer_type(renderer);
    render_set_shader_type(shader);
    testing::internal::CaptureStderr();
    bool made = render_create_device() == 0;
    *log = testing::internal::GetCapturedStderr();
    keep_gl_driver_loaded();
    return made;
}

// Opens the window of the window record when it is not open yet and makes
// the OpenGL device on it (the window becomes an OpenGL one then), with a
// client area and viewport of width x height. Answers "" when drawing runs,
// else why not; tests assert on it, so a machine without OpenGL fails them
// instead of skipping them silently.
inline std::string offscreen_gl_start(int32_t width, int32_t height)
{
    window_record *w = window_global;
    if (!w) return "no window record";
    if (!w->handle && window_open() != 0) return "no window can be made here";
    render_set_renderer_type(RENDERER_OPENGL);
    testing::internal::CaptureStderr();
    bool created = render_create_device() == 0;
    std::string log = testing::internal::GetCapturedStderr();
    keep_gl_driver_loaded();
    if (!created) return "no OpenGL device: " + log;
    if (!pw_window_has_opengl(w->handle)) return "the device runs on a window without OpenGL";
    render_set_client_size(width, height);
    render_set_viewport(0, 0, width, height);
    return "";
}

// The colour of a frame-buffer pixel (row 0 at the bottom) as 0xRRGGBBFF:
// the window may have no alpha channel, so only colours are compared.
inline uint32_t gl_pixel(int32_t x, int32_t y)
{
    uint8_t p[4] = {};
    EXPECT_EQ(render_read_pixels(x, y, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, p), 0);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | 0xFF;
}

// Every channel within the tolerance.
inline bool colour_near(uint32_t a, uint32_t b, int tolerance)
{
    for (int shift = 0; shift < 32; shift += 8) {
        int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d < -tolerance || d > tolerance) return false;
    }
    return true;
}
