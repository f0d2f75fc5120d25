// The headless modes this build provides; each slots into the dispatcher here.
#include "src/cli.h"

namespace norvik {

CliModes default_modes() {
    CliModes m;
    return m;
}

}  // namespace norvik
