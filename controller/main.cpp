#include <cstdio>
#include "common/build_info.h"
int main() {
  printf("RK Version:  %.2f\n", RK_VERSION);
  return 0;
}
