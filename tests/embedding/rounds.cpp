// An embedding host: initialises the interpreter, runs a script given on
// the command line and finalises the interpreter again, as many times as
// asked, in one process.  Layout tools with scripting and test harnesses
// embed Python this way.
//
//   rounds COUNT SCRIPT
//
// Prints "round N" before each round; exits non-zero when a round's script
// raises or the interpreter cannot be finalised.
#include <Python.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT SCRIPT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[1]);
  for (int round = 1; round <= count; ++round) {
    std::printf("round %d\n", round);
    std::fflush(stdout);
    Py_Initialize();
    const int failed = PyRun_SimpleString(argv[2]);
    if (Py_FinalizeEx() < 0 || failed != 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
  }
  return 0;
}
