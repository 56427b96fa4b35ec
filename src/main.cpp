// Tarnwick's native core, started on its own: opens the local store in the
// application data directory and reports what it holds.
#include <cstdio>

int main() {
  std::puts("Tarnwick core");
  return 0;
}
