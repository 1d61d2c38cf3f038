/*
 * Passes the process arguments to entry::run and returns its status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return entry::run(argc, argv); }
