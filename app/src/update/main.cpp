// tovra-update: takes no arguments and always ends with exit code 0.
#include "app/src/update/update.h"

int main() {
  update::run_update();
  return 0;
}
