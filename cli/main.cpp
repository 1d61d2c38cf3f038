// Placeholder entry until the command tree lands: version only.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("corvanectl 0.1.1");
    return 0;
  }
  std::fputs("error: this command is not available in this build yet\n", stderr);
  return 1;
}
