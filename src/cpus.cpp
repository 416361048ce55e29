// cpus: the CPUs this process may use, as its affinity mask and the CPU
// limits of its cgroups allow. A thread beyond them could only take turns
// with the others, each handover then costing a switch between them.

#include "cpus.hpp"

#ifndef _WIN32

#include <sched.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

unsigned online_cpus()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

#ifdef __linux__
// The tighter of two limits, where 0 is none.
unsigned tighter(unsigned a, unsigned b)
{
    return a == 0 || (b != 0 && b < a) ? b : a;
}

// Up to two numbers from the file root + mount + path + name ("max", v2's
// word for no limit, reads as none); how many.
int read_numbers(const char *root, const char *mount, const char *path, const char *name, long long &first,
                 long long &second)
{
    char file[8192];
    if (std::snprintf(file, sizeof file, "%s%s%s%s", root, mount, path, name) >= static_cast<int>(sizeof file))
        return 0;
    std::FILE *f = std::fopen(file, "r");
    if (!f)
        return 0;
    int read = std::fscanf(f, "%lld %lld", &first, &second);
    std::fclose(f);
    return read < 0 ? 0 : read;
}

// CPU time of `quota` in each `period` as whole CPUs: a fraction of one
// still takes a CPU, and a CPU and a half keeps two threads going. 0: none
// (v1's quota of -1).
unsigned whole_cpus(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    long long cpus = quota / period + (quota % period != 0);
    return cpus < UINT_MAX ? static_cast<unsigned>(cpus) : UINT_MAX;
}

// The limit that the cgroup at `path` sets itself. v2 is mounted at
// /sys/fs/cgroup, or at /sys/fs/cgroup/unified where v1 holds
// /sys/fs/cgroup; v1's cpu controller at /sys/fs/cgroup/cpu.
unsigned own_limit(const char *root, const char *path, bool v2)
{
    long long quota = 0, period = 0, unused = 0;
    if (v2) {
        unsigned limit = 0;
        const char *const mounts[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
        for (const char *mount : mounts)
            if (read_numbers(root, mount, path, "/cpu.max", quota, period) == 2)
                limit = tighter(limit, whole_cpus(quota, period));
        return limit;
    }
    if (read_numbers(root, "/sys/fs/cgroup/cpu", path, "/cpu.cfs_quota_us", quota, unused) >= 1 &&
        read_numbers(root, "/sys/fs/cgroup/cpu", path, "/cpu.cfs_period_us", period, unused) >= 1)
        return whole_cpus(quota, period);
    return 0;
}

// The tightest limit of the cgroup at `path` and of each one above it, up
// to the root: a limit on any of them holds for the process. A level whose
// files are missing is passed over: in a container without a cgroup
// namespace the path begins with levels that the container's mount does not
// show, its root being the container's own cgroup.
unsigned limit_from(const char *root, char *path, bool v2)
{
    std::size_t length = std::strlen(path);
    while (length > 0 && path[length - 1] == '/')
        path[--length] = '\0';
    unsigned limit = own_limit(root, path, v2);
    while (char *last = std::strrchr(path, '/')) {
        *last = '\0';
        limit = tighter(limit, own_limit(root, path, v2));
    }
    return limit;
}
#endif

}  // namespace

#ifdef __linux__
unsigned cgroup_cpu_limit(const char *cgroups, const char *root)
{
    std::FILE *f = std::fopen(cgroups, "r");
    if (!f)
        return 0;
    unsigned limit = 0;
    // "hierarchy:controllers:path", where v2's line lists no controllers.
    char line[4096 + 64];
    while (std::fgets(line, sizeof line, f)) {
        char *controllers = std::strchr(line, ':');
        char *path = controllers ? std::strchr(controllers + 1, ':') : nullptr;
        if (!path)
            continue;
        *controllers++ = '\0';
        *path++ = '\0';
        path[std::strcspn(path, "\n")] = '\0';
        char listed[sizeof line + 2];
        std::snprintf(listed, sizeof listed, ",%s,", controllers);
        if (*controllers == '\0')
            limit = tighter(limit, limit_from(root, path, true));
        else if (std::strstr(listed, ",cpu,"))
            limit = tighter(limit, limit_from(root, path, false));
    }
    std::fclose(f);
    return limit;
}
#endif

unsigned cpus_to_run_on()
{
#ifdef __linux__
    // A mask too large for a cpu_set_t cannot be read: the online CPUs then.
    cpu_set_t set;
    unsigned cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set))
                                                                : online_cpus();
    return tighter(cpus, cgroup_cpu_limit("/proc/self/cgroup", ""));
#else
    return online_cpus();
#endif
}

#endif
