#include <cstdio>

int main() {
    std::fprintf(stderr, "Quorvel: nothing to run yet\n");
    return 2;
}
