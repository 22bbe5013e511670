/*
 * Hands the command line to cmd::run and returns its result as the exit status.
 */
#include "cmd/run.hpp"

int main(int argc, char** argv) {
  return cmd::run(argc, argv);
}
