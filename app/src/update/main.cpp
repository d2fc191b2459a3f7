// tovra-update: Tovra starts it without arguments, and it ends with exit code 0 on every path of
// the check (app/src/update/command_line.h for the arguments it answers or refuses).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/src/update/command_line.h"
#include "app/src/update/update.h"

namespace {

// The end of every exit once the check has begun: a library that gives up by exit(1) (Qt does
// when the X server goes away under a box) ends the check too, and the check ends with 0.
void end_with_zero() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answer = update::answer_command_line(std::vector<std::string>(argv + 1, argv + argc))) {
    std::fputs(answer->text.c_str(), answer->exit_code == 0 ? stdout : stderr);
    return answer->exit_code;
  }
  std::atexit(end_with_zero);
  update::run_update();
  return 0;
}
