#include "lib/lib.hpp"

int main() { forklume_lib::run(); }
