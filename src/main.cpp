#include <cstdio>

#include "logging.h"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  hx::log::Info("Hexmoor {} starting", HEXMOOR_VERSION);
  return 0;
}
