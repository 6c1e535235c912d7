// The tesmor executable: the whole program is start-up, the main loop and
// shut-down.
#include "app/classes.h"
#include "host/startup.h"

int main(int argc, char **argv)
{
    return runtime_main(argc, argv, register_all_classes);
}
