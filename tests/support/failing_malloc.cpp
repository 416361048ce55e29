// Preloaded into ploxa to make every allocation of the C library fail.

#include <cerrno>
#include <cstddef>

extern "C" {
void *malloc(std::size_t) { errno = ENOMEM; return nullptr; }
void *calloc(std::size_t, std::size_t) { errno = ENOMEM; return nullptr; }
void *realloc(void *, std::size_t) { errno = ENOMEM; return nullptr; }
void free(void *) {}
}
