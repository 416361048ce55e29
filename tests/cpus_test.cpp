// The CPU limit of a process's cgroups, from cgroup files written into a
// temporary directory as the kernel shows them: /proc/self/cgroup's lines,
// and the limits at each level of the hierarchies under /sys/fs/cgroup.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <string>
#include <vector>

#include "cpus.hpp"

namespace {

// Checks cgroup_cpu_limit() against a table of small made-up file trees. Each row holds the text
// of the process's cgroup list, the limit files to lay out and the whole number of CPUs expected.
// The helpers v2(), v1() and files() build a row's file list, and the one test writes each row
// into a directory of its own, then passes the list's path and that directory as the root.
struct cgroup_file {
    // Has no leading slash: joined to the root with fs::path's `/`, an absolute path would replace
    // the root.
    std::string path;   // under the root
    std::string text;
};
using cgroup_files = std::vector<cgroup_file>;

struct cgroup_case {
    const char *name;
    const char *cgroups;   // as /proc/self/cgroup; null: no such file
    cgroup_files files;
    // Quota divided by period, rounded up: 250000 / 100000 is 2.5 and gives 3. 0 stands for no
    // limit found.
    unsigned limit;
};

// The files of one cgroup: v2's limit, or v1's quota and period; or any.
cgroup_files v2(const std::string &dir, const char *cpu_max)
{
    // `dir` is empty for the root cgroup, or starts with a slash: "/a" gives
    // sys/fs/cgroup/a/cpu.max.
    return {{"sys/fs/cgroup" + dir + "/cpu.max", cpu_max}};
}
cgroup_files v1(const std::string &dir, const char *quota, const char *period)
{
    std::string at = "sys/fs/cgroup/cpu" + dir;
    return {{at + "/cpu.cfs_quota_us", quota}, {at + "/cpu.cfs_period_us", period}};
}
// Joins the lists in the order given. A row can also pass a braced list for files the helpers
// cannot make, such as a quota without its period.
cgroup_files files(std::initializer_list<cgroup_files> cgroups)
{
    cgroup_files all;
    for (const cgroup_files &one : cgroups)
        all.insert(all.end(), one.begin(), one.end());
    return all;
}

// Malformed or missing limits on the process's own cgroups, under a parent
// that limits it to 3 CPUs: only the parent's may count.
const cgroup_files PARENT_OF_3 = v2("/a", "300000 100000\n");

// Must stay below PARENT_OF_3, which rows copy while this table is initialized, in order of
// definition.
const cgroup_case CASES[] = {
    {"v2: its own cgroup's", "0::/a/b\n", files({v2("/a/b", "200000 100000\n")}), 2},
    {"v2: none", "0::/a/b\n", files({v2("/a/b", "max 100000\n"), v2("/a", "max 100000\n")}), 0},
    {"v2: a quota below one CPU takes one", "0::/a\n", files({v2("/a", "20000 100000\n")}), 1},
    {"v2: part of a CPU rounds up", "0::/a\n", files({v2("/a", "250000 100000\n")}), 3},
    {"v2: on a parent only", "0::/a/b\n", files({v2("/a/b", "max 100000\n"), v2("/a", "200000 100000\n")}), 2},
    {"v2: the tightest of several levels", "0::/a/b/c\n",
     files({v2("", "500000 100000\n"), v2("/a", "300000 100000\n"), v2("/a/b", "200000 100000\n"),
           v2("/a/b/c", "400000 100000\n")}),
     2},
    {"v2: in the root cgroup, as in a container's own namespace", "0::/\n", files({v2("", "300000 100000\n")}), 3},
    {"v2: in the root cgroup, which has no limit", "0::/\n", {}, 0},
    {"v2: at /sys/fs/cgroup/unified, beside v1", "1:cpu:/\n0::/a\n",
     files({v1("", "-1\n", "100000\n"), {{"sys/fs/cgroup/unified/a/cpu.max", "200000 100000\n"}}}), 2},
    {"v1: its own cgroup's", "2:cpu,cpuacct:/a\n", files({v1("/a", "300000\n", "100000\n")}), 3},
    {"v1: on a parent only, under other controllers' lines",
     "4:cpuset:/a/b\n3:cpu,cpuacct:/a/b\n2:memory:/a/b\n1:name=systemd:/a/b\n0::/a/b\n",
     files({v1("", "-1\n", "100000\n"), v1("/a", "200000\n", "100000\n"), v1("/a/b", "-1\n", "100000\n")}), 2},
    {"v1: a quota below one CPU takes one", "2:cpu,cpuacct:/a\n", files({v1("/a", "50000\n", "100000\n")}), 1},
    {"v1: only the cpu controller's hierarchy", "2:cpuset:/a\n1:cpuacct:/a\n", files({v1("/a", "100000\n", "100000\n")}),
     0},
    {"v1: a container's mount, whose root is the container's cgroup", "3:cpu,cpuacct:/docker/3f2a\n",
     files({v1("", "150000\n", "100000\n")}), 2},
    {"no /proc/self/cgroup", nullptr, files({v2("", "100000 100000\n")}), 0},
    {"malformed lines of /proc/self/cgroup", "garbage\n\n0:/a\n", files({v2("/a", "100000 100000\n")}), 0},
    {"a cpu.max that is empty", "0::/a/b\n", files({PARENT_OF_3, v2("/a/b", "")}), 3},
    {"a cpu.max that holds no number", "0::/a/b\n", files({PARENT_OF_3, v2("/a/b", "lots 100000\n")}), 3},
    {"a cpu.max without its period", "0::/a/b\n", files({PARENT_OF_3, v2("/a/b", "100000\n")}), 3},
    {"a cpu.max with a period of 0", "0::/a/b\n", files({PARENT_OF_3, v2("/a/b", "100000 0\n")}), 3},
    {"a v1 quota without its period", "1:cpu:/a/b\n0::/a/b\n",
     files({PARENT_OF_3, {{"sys/fs/cgroup/cpu/a/b/cpu.cfs_quota_us", "100000\n"}}}), 3},
};

TEST(CgroupCpuLimit, IsTheTightestOfTheProcesssCgroupsAndTheirAncestors)
{
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ploxa-cgroups-XXXXXX").string();
    // mkdtemp writes the directory's real name over the X's in `pattern`, so `top` can be taken
    // from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path top = pattern;
    int n = 0;
    for (const cgroup_case &c : CASES) {
        SCOPED_TRACE(c.name);
        fs::path root = top / std::to_string(n++);
        // Needed for the row without files too, as its cgroup list is still written here.
        fs::create_directories(root);
        for (const cgroup_file &f : c.files) {
            fs::create_directories((root / f.path).parent_path());
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before the limit is read.
            std::ofstream(root / f.path) << f.text;
        }
        fs::path cgroups = root / "cgroup";
        if (c.cgroups)
            std::ofstream(cgroups) << c.cgroups;
        // EXPECT, not ASSERT: a row that fails leaves the later rows and the removal of the
        // directory to run.
        EXPECT_EQ(cgroup_cpu_limit(cgroups.c_str(), root.c_str()), c.limit);
    }
    fs::remove_all(top);
}

}  // namespace
