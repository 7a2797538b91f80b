// A library that allocates once and keeps the block in a global for the life of the process, as an
// OpenGL driver keeps what it learnt of the CPU. Built twice, under two names.
#include <cstdlib>

extern "C" {

void* heldMemory = nullptr;

void holdMemory() {
    heldMemory = std::realloc(heldMemory, 128);
    static_cast<volatile char*>(heldMemory)[0] = 1;
}
}
