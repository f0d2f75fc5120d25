// NORVIK's entry point: the command line is a parser plus a dispatcher; without a mode the
// window runs.
#include "src/shell/cli.h"
#include "src/ui/gui_host.h"

int main(int argc, char** argv) { return norvik::run_cli(argc, argv, norvik::ui::run_gui); }
