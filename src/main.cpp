// NORVIK's entry point: the command line is a parser plus a dispatcher.
#include "src/cli.h"

int main(int argc, char** argv) { return norvik::run_cli(argc, argv); }
