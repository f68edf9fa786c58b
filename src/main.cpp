#include <cstdio>

#include "build_config.h"

int main() {
  std::puts("Quillmere " QM_VERSION);
  return 0;
}
