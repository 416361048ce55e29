// Preloaded into ploxa: no thread can be started, as when the system is out
// of threads or the user at their process limit.

#include <pthread.h>

#include <cerrno>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    return EAGAIN;
}
