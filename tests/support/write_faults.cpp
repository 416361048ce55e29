// A device with faults beneath standard output, preloaded into a ploxa build.
//
// The C library's stdio makes its write calls from inside the library, where
// no preloaded `write` can reach them, so the system call itself is caught: a
// seccomp filter traps every write or writev on fd 1 into a SIGSYS handler,
// which decides the answer, makes the accepted part as a real write on a copy
// of fd 1, and returns the answer as the system call's result.
//
// The answers depend only on the device's offset (the bytes it has accepted)
// and the schedule in WRITE_FAULTS, never on how the writes are cut up, so
// that two programs writing the same bytes meet the same device. The schedule
// is a list of events in order of offset, separated by spaces:
//   short@X        a write that spans X is cut short at X
//   fail@X:E       writes are accepted up to X, then every write fails with E
//   stall@X*K:E    as fail, but only the first K writes at X fail; later
//                  writes are accepted again
//   zero@X*K       the first K writes at X take nothing and return 0, which
//                  no device should do; later writes are accepted again
// E is one of ENOSPC, EIO, EAGAIN, EPIPE, EINTR. EPIPE also raises SIGPIPE, as a
// pipe without a reader does. Any other call that writes to fd 1 ends the
// process with status 99, so that no write passes by the device unseen.
// WRITE_FAULTS_BLOCK_SIZE, if set, is the block size fstat tells of fd 1, on
// which the C library's stream sizes its buffer.
// Without WRITE_FAULTS the library does nothing.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef __x86_64__
#error "write_faults emulates system calls through x86-64 registers"
#endif

namespace {

enum event_kind { SHORT, FAIL, STALL, ZERO };

struct event {
    event_kind kind;
    std::uint64_t offset;
    long failures;   // STALL, ZERO: how many writes at the offset fail
    int error_number;
};

constexpr int MAX_EVENTS = 16;
event events[MAX_EVENTS];
int event_count;
int next_event;          // the first event not yet behind the device
long failures_here;      // writes failed so far at the next event's offset
std::uint64_t accepted;  // the device's offset
int device_fd = -1;      // the real fd 1
long block_size;         // told by fstat of fd 1, or 0: the real one

[[noreturn]] void give_up(const char *why)
{
    const char prefix[] = "write_faults: ";
    syscall(SYS_write, 2, prefix, sizeof prefix - 1);
    syscall(SYS_write, 2, why, std::strlen(why));
    syscall(SYS_write, 2, "\n", 1);
    syscall(SYS_exit_group, 99);
    __builtin_unreachable();
}

int error_named(const char *name, std::size_t len)
{
    static const struct {
        const char *name;
        int number;
    } known[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EAGAIN", EAGAIN}, {"EPIPE", EPIPE}, {"EINTR", EINTR}};
    for (const auto &k : known)
        if (std::strlen(k.name) == len && std::strncmp(k.name, name, len) == 0)
            return k.number;
    give_up("unknown error name in WRITE_FAULTS");
}

void parse_schedule(const char *s)
{
    while (*s) {
        if (*s == ' ') {
            s++;
            continue;
        }
        if (event_count == MAX_EVENTS)
            give_up("too many events in WRITE_FAULTS");
        event &e = events[event_count++];
        const char *at = std::strchr(s, '@');
        if (!at)
            give_up("an event without @ in WRITE_FAULTS");
        std::size_t kind_len = static_cast<std::size_t>(at - s);
        if (kind_len == 5 && std::strncmp(s, "short", 5) == 0)
            e.kind = SHORT;
        else if (kind_len == 4 && std::strncmp(s, "fail", 4) == 0)
            e.kind = FAIL;
        else if (kind_len == 5 && std::strncmp(s, "stall", 5) == 0)
            e.kind = STALL;
        else if (kind_len == 4 && std::strncmp(s, "zero", 4) == 0)
            e.kind = ZERO;
        else
            give_up("unknown event in WRITE_FAULTS");
        char *end;
        e.offset = std::strtoull(at + 1, &end, 10);
        if (e.kind == STALL || e.kind == ZERO) {
            if (*end != '*')
                give_up("stall or zero without *K in WRITE_FAULTS");
            e.failures = std::strtol(end + 1, &end, 10);
        }
        if (e.kind == FAIL || e.kind == STALL) {
            if (*end != ':')
                give_up("an event without :E in WRITE_FAULTS");
            const char *name = end + 1;
            end = const_cast<char *>(name + std::strcspn(name, " "));
            e.error_number = error_named(name, static_cast<std::size_t>(end - name));
        }
        if (event_count > 1 && e.offset < events[event_count - 2].offset)
            give_up("events out of order in WRITE_FAULTS");
        s = end;
    }
}

// The device's answer to a write of n bytes: how many it accepts, or -errno.
long decide(std::uint64_t n)
{
    while (next_event < event_count) {
        const event &e = events[next_event];
        if (accepted < e.offset)
            return static_cast<long>(n < e.offset - accepted ? n : e.offset - accepted);
        if (e.kind == FAIL || (e.kind == STALL && failures_here < e.failures)) {
            failures_here++;
            return -e.error_number;
        }
        if (e.kind == ZERO && failures_here < e.failures) {
            failures_here++;
            return 0;
        }
        // A cut at the offset has happened, or the stall is over.
        next_event++;
        failures_here = 0;
    }
    return static_cast<long>(n);
}

// Writes the first n bytes of the iovecs to the real device.
long write_through(const iovec *iov, long count, std::uint64_t n)
{
    std::uint64_t done = 0;
    for (long i = 0; i < count && done < n; i++) {
        const char *p = static_cast<const char *>(iov[i].iov_base);
        std::uint64_t len = iov[i].iov_len < n - done ? iov[i].iov_len : n - done;
        for (std::uint64_t put = 0; put < len;) {
            long r = syscall(SYS_write, device_fd, p + put, len - put);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return done > 0 ? static_cast<long>(done) : -errno;
            put += static_cast<std::uint64_t>(r);
            done += static_cast<std::uint64_t>(r);
        }
    }
    return static_cast<long>(done);
}

long emulate(const iovec *iov, long count)
{
    std::uint64_t n = 0;
    for (long i = 0; i < count; i++)
        n += iov[i].iov_len;
    if (n == 0)
        return 0;
    long answer = decide(n);
    if (answer == -EPIPE)
        syscall(SYS_tgkill, getpid(), gettid(), SIGPIPE);
    if (answer <= 0)
        return answer;
    long done = write_through(iov, count, static_cast<std::uint64_t>(answer));
    if (done > 0)
        accepted += static_cast<std::uint64_t>(done);
    return done;
}

// fstat of fd 1, made on the real device, with the block size told.
long emulate_fstat(int number, greg_t *regs)
{
    long result;
    struct stat *st;
    if (number == SYS_fstat) {
        st = reinterpret_cast<struct stat *>(regs[REG_RSI]);
        result = syscall(SYS_fstat, device_fd, st);
    } else {
        st = reinterpret_cast<struct stat *>(regs[REG_RDX]);
        result = syscall(SYS_newfstatat, device_fd, reinterpret_cast<const char *>(regs[REG_RSI]), st, regs[REG_R10]);
    }
    if (result == 0 && block_size > 0)
        st->st_blksize = block_size;
    return result < 0 ? -errno : result;
}

void on_sigsys(int, siginfo_t *info, void *context)
{
    int saved = errno;
    greg_t *regs = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    long result;
    if (info->si_syscall == SYS_fstat || info->si_syscall == SYS_newfstatat) {
        result = emulate_fstat(info->si_syscall, regs);
    } else if (info->si_syscall == SYS_write) {
        iovec one = {reinterpret_cast<void *>(regs[REG_RSI]), static_cast<std::size_t>(regs[REG_RDX])};
        result = emulate(&one, 1);
    } else if (info->si_syscall == SYS_writev) {
        result = emulate(reinterpret_cast<const iovec *>(regs[REG_RSI]), regs[REG_RDX]);
    } else {
        give_up("a call other than write or writev wrote to standard output");
    }
    regs[REG_RAX] = result;
    errno = saved;
}

// Traps the calls on fd 1 that write (write, writev, and those this device
// does not emulate, which then end the run) or tell its block size.
void install_filter()
{
    constexpr unsigned ARCH = offsetof(seccomp_data, arch);
    constexpr unsigned NR = offsetof(seccomp_data, nr);
    constexpr unsigned FD = offsetof(seccomp_data, args[0]);   // its low half
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARCH),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 12),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FD),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 10),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NR),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_writev, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwrite64, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwritev, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pwritev2, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendfile, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fstat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0)
        give_up("cannot install the seccomp filter");
}

__attribute__((constructor)) void start_device()
{
    const char *schedule = std::getenv("WRITE_FAULTS");
    if (!schedule)
        return;
    parse_schedule(schedule);
    if (const char *size = std::getenv("WRITE_FAULTS_BLOCK_SIZE"))
        block_size = std::strtol(size, nullptr, 10);
    device_fd = fcntl(1, F_DUPFD_CLOEXEC, 500);
    if (device_fd < 0)
        give_up("cannot copy fd 1");
    struct sigaction sa = {};
    sa.sa_sigaction = on_sigsys;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0)
        give_up("cannot catch SIGSYS");
    install_filter();
}

}  // namespace
