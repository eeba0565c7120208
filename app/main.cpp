/*
 * Hands the command line to the shell and returns its result.
 */
#include "morvane/shell/app.hpp"

int main(int argc, char** argv) { return morvane::shell::run(argc, argv); }
