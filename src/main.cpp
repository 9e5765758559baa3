#include <cstdio>

int main() {
    std::puts("Forklume: the core is built; the window is not there yet.");
    return 0;
}
