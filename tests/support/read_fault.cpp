// Preloaded into ploxa: every read of standard input that would take the
// byte at offset PLOXA_READ_FAULT_AT fails with EIO, whether it reads on from
// the offset (read) or at an offset of its own (pread), as a disk fails at a
// bad sector.

// It defines read and pread, which the fortified C library headers define
// inline.
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

long long fault_at()
{
    static const long long at = [] {
        const char *value = std::getenv("PLOXA_READ_FAULT_AT");
        return value ? std::atoll(value) : -1;
    }();
    return at;
}

bool takes_the_fault(int fd, long long from, std::size_t n)
{
    return fd == 0 && fault_at() >= from && fault_at() < from + static_cast<long long>(n);
}

template <class Fn> Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    if (n > 0 && takes_the_fault(fd, lseek(fd, 0, SEEK_CUR), n)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread64");
    if (n > 0 && takes_the_fault(fd, at, n)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n, at);
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at)
{
    return pread64(fd, buf, n, at);
}
