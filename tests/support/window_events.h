// Window-layer events injected into SDL's queue for the window of the
// window record, as the tests of input handling push them.
#pragma once
#include "host/window.h"

#include <SDL.h>

#include <cstdint>
#include <cstring>

inline uint32_t window_id()
{
    return pw_window_event_id(window_global->handle);
}

inline void push_motion(int32_t x, int32_t y)
{
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = window_id();
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
}

inline void push_button(uint8_t button, bool down, int32_t x = 0, int32_t y = 0)
{
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.windowID = window_id();
    e.button.button = button;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
}

// A press and release of the left button at the point, after a move there.
inline void push_press(int32_t x, int32_t y)
{
    push_motion(x, y);
    push_button(SDL_BUTTON_LEFT, true, x, y);
    push_button(SDL_BUTTON_LEFT, false, x, y);
}

// Typed text as the text-input event of the window.
inline void push_text(const char *utf8)
{
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = window_id();
    strncpy(e.text.text, utf8, sizeof e.text.text - 1);
    SDL_PushEvent(&e);
}
