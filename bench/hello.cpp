// The floor of the start-up instruction counts: the least a C++ program linked as
// corvanectl is can do. bench/startup_instructions.sh counts it beside corvanectl.

#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
