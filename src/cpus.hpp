// cpus: how many CPUs this process can keep busy at once, which decides
// whether a second thread reads ahead and how many workers convert. Windows
// asks for none: it reads ahead on any machine and converts with one thread.
#pragma once

#ifndef _WIN32

// The CPUs in this process's affinity mask, and on Linux no more than the
// tightest CPU limit of its cgroup and the cgroups above it: a container's
// limit is often set on a cgroup above the process's own. At least 1.
unsigned cpus_to_run_on();

#ifdef __linux__
// The tightest CPU limit, in whole CPUs rounded up, of the cgroups that the
// file `cgroups` (as /proc/self/cgroup) lists and of all their ancestors,
// with the cgroup file systems looked up under `root` (empty for the real
// ones): cgroup v2's cpu.max, or the cpu controller's cfs quota and period
// in v1. 0: none, or none could be read.
unsigned cgroup_cpu_limit(const char *cgroups, const char *root);
#endif

#endif
