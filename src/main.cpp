/*
 * Hands the command line to app::main, whose result becomes the exit status.
 */
#include "shell/app.h"

int main(int argc, char** argv) {
  return tonwart::app::main(argc, argv);
}
