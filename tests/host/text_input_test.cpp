// The whole road of editing and links: key, text and mouse events injected
// into the window layer reach a script that forwards them to a text field
// through its sending methods; the field types, moves, selects with shift,
// cuts and pastes through the clipboard with control, and a press on a
// marked-up run reaches the handler of the run's style with its attribute.
#include "app/classes.h"
#include "host/mainloop.h"
#include "host/startup.h"
#include "host/window.h"
#include "platform/window.h"
#include "support/offscreen_gl.h"
#include "support/window_events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

const char SCRIPT[] = R"(define style link
  method on_mouse_down(int32 x, int32 y, int32 buttons)
    debug("link " + .attributes["href"])
  end method
end define
define text field_class
  method on_key_down(int32 k, int32 mod)
    .send_keydown(k)
    debug("down " + k + ": " + .text + " cursor " + .cursor_char)
  end method
  method on_key_press(int32 k, int32 mod)
    .send_keypress(k)
    debug("press " + k + ": " + .text + " cursor " + .cursor_char)
  end method
end define
instance style base
  .family = "DejaVu Sans"
  .fontsize = 20
end
instance field_class field
  .style = base
  .x = 10
  .y = 10
  .width = 300
  .height = 100
  instance link go
  end
end
field.text = "<go href='there'>LINK</go>"
field.grab_focus()
debug("ready")
)";

void push_key_event(SDL_Scancode sc, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = window_id();
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.scancode = sc;
    SDL_PushEvent(&e);
}

void passes(int n);

// A key pressed and released, with a modifier key held around it while
// the handlers run (the field reads the window's modifier bits).
void push_key(SDL_Scancode sc, SDL_Scancode modifier = SDL_SCANCODE_UNKNOWN)
{
    if (modifier != SDL_SCANCODE_UNKNOWN) push_key_event(modifier, true);
    push_key_event(sc, true);
    push_key_event(sc, false);
    passes(2);
    if (modifier != SDL_SCANCODE_UNKNOWN) push_key_event(modifier, false);
}

void passes(int n)
{
    // Drawing, pumping and dispatching.
    for (int i = 0; i < n; i++) main_loop_pass();
}

TEST(TextInput, InjectedEventsEditTheFieldAndReachTheLinks)
{
    char folder[] = "/tmp/text_input_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string dir = folder;
    std::string script = dir + "/start.t";
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(SCRIPT, f);
    fclose(f);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);

    testing::internal::CaptureStderr();
    char arg0[] = "tesmor";
    std::string arg1 = script;
    char *argv[] = {arg0, arg1.data(), nullptr};
    ASSERT_EQ(startup_begin(2, argv, register_all_classes), STARTUP_RUN);
    ASSERT_NE(window_global, nullptr);
    window_realize(); // start-up leaves the window to its first use
    ASSERT_NE(window_global->handle, nullptr);
    keep_gl_driver_loaded();
    passes(3);
    push_text("ab");
    passes(2);
    push_key(SDL_SCANCODE_RIGHT); // over the tag
    passes(2);
    push_key(SDL_SCANCODE_BACKSPACE); // back over the tag, deleting the b
    passes(2);
    push_text("\xF0\x9F\x98\x80"); // one character of two units
    passes(2);
    push_key(SDL_SCANCODE_LEFT, SDL_SCANCODE_LSHIFT); // selects it whole
    passes(2);
    push_key(SDL_SCANCODE_X, SDL_SCANCODE_LCTRL); // cut
    passes(2);
    push_key(SDL_SCANCODE_HOME);
    passes(2);
    push_key(SDL_SCANCODE_V, SDL_SCANCODE_LCTRL); // paste at the start
    passes(2);
    push_motion(10 + 40, 10 + 10); // over LINK
    push_button(SDL_BUTTON_LEFT, true, 10 + 40, 10 + 10);
    push_button(SDL_BUTTON_LEFT, false, 10 + 40, 10 + 10);
    passes(3);
    window_request_quit();
    passes(1);
    startup_end();
    std::string log = testing::internal::GetCapturedStderr();
    system(("rm -rf '" + dir + "'").c_str());

    size_t ready = log.find("ready\n");
    ASSERT_NE(ready, std::string::npos) << log;
    // The device's own lines name this machine's driver.
    std::string routed;
    size_t at = ready + 6;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.rfind("info: ", 0) != 0) routed += line + "\n";
        at = end + 1;
    }
    // Typing inserts at the cursor; right steps over the opening tag and
    // backspace steps back over it, deleting the b; the two units of one
    // character arrive one by one; shift and left select the character
    // whole, control and x cut it, home and control and v paste it first;
    // the press on LINK reaches its style with the tag's attribute.
    EXPECT_EQ(routed, "press 97: a<go href='there'>LINK</go> cursor 1\n"
                      "press 98: ab<go href='there'>LINK</go> cursor 2\n"
                      "down 275: ab<go href='there'>LINK</go> cursor 19\n"
                      "down 8: a<go href='there'>LINK</go> cursor 1\n"
                      "press 8: a<go href='there'>LINK</go> cursor 1\n"
                      "press 55357: a\xEF\xBF\xBD<go href='there'>LINK</go> cursor 2\n"
                      "press 56832: a\xF0\x9F\x98\x80<go href='there'>LINK</go> cursor 3\n"
                      "down 303: a\xF0\x9F\x98\x80<go href='there'>LINK</go> cursor 3\n"
                      "down 276: a\xF0\x9F\x98\x80<go href='there'>LINK</go> cursor 1\n"
                      "down 305: a\xF0\x9F\x98\x80<go href='there'>LINK</go> cursor 1\n"
                      "down 120: a<go href='there'>LINK</go> cursor 1\n"
                      "down 278: a<go href='there'>LINK</go> cursor 0\n"
                      "down 305: a<go href='there'>LINK</go> cursor 0\n"
                      "down 118: \xF0\x9F\x98\x80"
                      "a<go href='there'>LINK</go> cursor 2\n"
                      "link there\n")
        << log;
}

} // namespace
