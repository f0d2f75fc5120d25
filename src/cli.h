// Command-line dispatch: searches argv for the headless modes in their fixed order and
// runs the first one found; each returns the process exit code (0, 1 failure, 2 usage).
#pragma once

namespace norvik {

int run_cli(int argc, char** argv);

}  // namespace norvik
