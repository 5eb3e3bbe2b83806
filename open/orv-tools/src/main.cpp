#include "open/orv-tools/src/commands.hpp"

int main() { return 2; }
