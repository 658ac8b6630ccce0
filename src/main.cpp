// The kelvarin program. For now it answers --version; the command-line front end comes next.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      std::printf("kelvarin %s\n", KELVARIN_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "kelvarin %s: the command-line front end is not built yet\n",
               KELVARIN_VERSION);
  return 1;
}
