/*
 * Prints a name and version banner and a notice, ignores its arguments and returns 0.
 */
#include "src/cli.h"

#include <fmt/format.h>

#include <cstdio>

namespace norvik {

int run_cli(int argc, char** argv) {
    (void)argc;
    (void)argv;
    fmt::print("NORVIK {}\n", "0.9.46 beta");
    fmt::print("The window is not built yet; the headless modes will slot in here.\n");
    return 0;
}

}  // namespace norvik
