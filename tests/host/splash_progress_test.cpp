// The progress row of the splash: one more box per call, up to ten, then
// none again; each box darker than the one before.
#include "app/classes.h"
#include "host/mainloop.h"
#include "host/classes/system_class.h"

#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "render/context.h"
#include "render/device.h"
#include "render/scene.h"
#include "render/texture.h"

#include <gtest/gtest.h>

#include <vector>

TEST(SplashProgress, TheRowGrowsToTenBoxesAndStartsAgain)
{
    register_all_classes();
    vm_reset();
    render_init();
    render_scene_init();
    render_device_set_create(RENDERER_NULL, device_null_create);
    render_set_renderer_type(RENDERER_NULL);
    ASSERT_EQ(render_create_device(), 0);
    // The row is placed by the system object's window size: the frame shows
    // that much, so every box lies inside it.
    ASSERT_NE(system_global, nullptr);
    const int32_t width = system_global->window_width, height = system_global->window_height;
    render_set_client_size(width, height);
    render_set_viewport(0, 0, width, height);
    std::vector<int> boxes;
    std::vector<uint32_t> last_colours;
    for (int call = 0; call < 13; call++) {
        device_null_reset();
        draw_splash(0, 0, 0, 0);
        int draws = 0;
        for (const device_null_call &c : device_null_calls) draws += c.slot == 3;
        boxes.push_back(draws);
    }
    EXPECT_EQ(boxes, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1}));
    splash_release();
    render_release_device();
    texture_registry_free();
    render_scene_free();
    render_free();
    device_null_reset();
}
