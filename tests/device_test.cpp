// Real devices that refuse writes: a full tmpfs, and a non-blocking pipe
// whose reader cannot always keep up.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "device_run.hpp"
#include "generated_records.hpp"
#include "run_ploxa.hpp"

namespace {

// A 1 MiB tmpfs, unmounted when the object goes.
class small_tmpfs {
public:
    explicit small_tmpfs(const std::string &path) : path_(path)
    {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
        error_ = errno;
    }
    ~small_tmpfs()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    small_tmpfs(const small_tmpfs &) = delete;
    small_tmpfs &operator=(const small_tmpfs &) = delete;
    bool mounted() const { return mounted_; }
    int error() const { return error_; }

private:
    std::string path_;
    bool mounted_;
    int error_;
};

std::size_t reports(const std::string &err)
{
    std::size_t n = 0;
    for (std::size_t at = err.find("write error"); at != std::string::npos; at = err.find("write error", at + 1))
        n++;
    return n;
}

// About 8.6 MB of output onto 1 MiB: hundreds of refused pieces, each one
// reported, the same by every build.
TEST(real_devices, full_tmpfs)
{
    temp_dir dir;
    std::string in = dir.write("in.csv", simple_records(300000));
    std::string mount_point = dir.path() + "/full";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
    small_tmpfs fs(mount_point);
    if (!fs.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << std::strerror(fs.error());

    device_run run;
    run.args = {in};
    run.stdout_path = mount_point + "/out";
    run.binary = ploxa_stdio_binary();
    run_result want = run_on_device(run);
    ASSERT_EQ(want.status, 100);
    ASSERT_GT(want.out.size(), 0u);
    ASSERT_LE(want.out.size(), 1024u * 1024);
    std::printf("the plain build: %zu reports\n", reports(want.err));
    for (const auto &engine : engine_binaries()) {
        run.binary = engine;
        run_result got = run_on_device(run);
        EXPECT_EQ(difference(got.out, want.out), "") << engine << " on the disk";
        EXPECT_EQ(difference(got.err, want.err), "") << engine << " stderr";
        EXPECT_EQ(got.status, want.status) << engine;
        std::printf("%s: %zu reports\n", engine.label().c_str(), reports(got.err));
    }
}

// Where `got` stops being `want` with stretches removed, in order, nothing
// repeated; npos if it never does. Each stretch is found by its first bytes,
// which hold a record number, so a stretch seen before cannot match again.
std::size_t first_out_of_order(const std::string &want, const std::string &got)
{
    std::size_t j = 0;
    for (std::size_t i = 0; i < got.size();) {
        if (j < want.size() && got[i] == want[j]) {
            i++;
            j++;
            continue;
        }
        std::size_t len = std::min<std::size_t>(64, got.size() - i);
        std::size_t at = want.find(got.data() + i, j, len);
        if (at == std::string::npos)
            return i;
        j = at;
    }
    return std::string::npos;
}

// A reader that takes everything as fast as it can still leaves the pipe full
// at times, and a non-blocking write then fails part-way. What was refused is
// lost and reported; everything else arrives once, in order.
TEST(real_devices, non_blocking_pipe)
{
    constexpr std::size_t RECORDS = 300000;
    temp_dir dir;
    std::string in = dir.write("in.csv", simple_records(RECORDS));
    const std::string want = simple_records_converted(RECORDS);
    std::vector<ploxa_program> builds = engine_binaries();
    builds.push_back(ploxa_stdio_binary());
    for (const auto &binary : builds) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
        std::string got;
        std::thread reader([&] { got = read_to_end(p[0]); });
        device_run run;
        run.binary = binary;
        run.args = {in};
        run.stdout_fd = p[1];
        run_result r = run_on_device(run);
        close(p[1]);
        reader.join();
        close(p[0]);

        std::size_t bad = first_out_of_order(want, got);
        EXPECT_EQ(bad, std::string::npos) << binary << ": " << got.size() << " bytes arrived; out of order at " << bad;
        if (got == want) {
            EXPECT_EQ(r.status, 0) << binary;
            EXPECT_EQ(r.err, "") << binary;
        } else {
            EXPECT_EQ(r.status, 100) << binary;
            EXPECT_TRUE(r.err.starts_with("flush_output:write error: Resource temporarily unavailable")) << binary << ": " << r.err.substr(0, 200);
        }
        std::printf("%s: %zu of %zu bytes arrived\n", binary.label().c_str(), got.size(), want.size());
    }
}

}  // namespace
