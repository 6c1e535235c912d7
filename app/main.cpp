// The tesmor executable: start-up is still to come; until then it answers
// --usage and --version.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--usage") == 0 || strcmp(argv[i], "--version") == 0) {
            printf("usage: tesmor [--usage] [--version] [--fullscreen] [--renderer=NAME] [--vsync] "
                   "[--fsaa=N] [--cacheto=DIR] [--install] [--audio=NAME] [--shader=NAME] [FILE]\n");
            return 0;
        }
    }
    fprintf(stderr, "tesmor: running script applications is not built yet\n");
    return 1;
}
