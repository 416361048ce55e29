#include "run_ploxa.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "engines.hpp"
#include "ploxa_builds.hpp"

static ploxa_program program_of(const ploxa_build &build)
{
    return {build.path, build.table_name};
}

static ploxa_program selected_engine{ploxa_installed_path};

const ploxa_program &ploxa_binary() { return selected_engine; }

const ploxa_program &ploxa_scalar_binary()
{
    static const ploxa_program scalar{ploxa_scalar_path, "bytewise"};
    return scalar;
}

// What this CPU lacks for an engine, or null, as the program's own table of
// engines says. A kernel runs on this CPU (natively, or under wine); the byte
// path and the installed program ("scalar", "best") need nothing, also on an
// emulated CPU.
const char *cpu_lacks(const std::string &engine_name)
{
    const engine *e = find_engine(engine_name);
    return e && !runs_here(*e) ? e->needs->text : nullptr;
}

const std::vector<ploxa_program> &engine_binaries()
{
    static const std::vector<ploxa_program> all = [] {
        std::vector<ploxa_program> programs;
        for (const auto &build : ploxa_builds)
            if (!cpu_lacks(build.engine))
                programs.push_back(program_of(build));
        return programs;
    }();
    return all;
}

ploxa_program installed_binary()
{
    return {ploxa_installed_path};
}

std::string engine_expected_here()
{
    for (const char *const *kernel = family_kernels; *kernel; kernel++)
        if (!cpu_lacks(*kernel))
            return *kernel;
    return "bytewise";
}

std::string engines_not_run_here()
{
    std::string lines;
    for (const auto &build : ploxa_builds)
        if (const char *lacks = cpu_lacks(build.engine))
            lines += std::string("the ") + build.engine + " engine: this CPU lacks " + lacks + "\n";
    return lines;
}

selection select_engine(const std::string &name)
{
    for (const auto &build : ploxa_builds)
        if (name == build.engine) {
            if (cpu_lacks(name))
                return selection::not_on_this_cpu;
            selected_engine = program_of(build);
            return selection::selected;
        }
    return selection::unknown;
}

bool testing_windows_build()
{
    return PLOXA_TARGET_WINDOWS;
}

bool ploxa_runs_natively()
{
    return emulator[0] == nullptr;
}

std::string program_name(const std::string &argv0, const ploxa_program &binary)
{
    if (!testing_windows_build())
        return argv0;
    std::string path = "Z:" + (binary.empty() ? ploxa_binary().path : binary.path);
    for (auto &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

std::string as_named(const std::string &err)
{
    const std::string started_as = "ploxa: ";
    std::string named;
    for (std::size_t at = 0; at < err.size();) {
        std::size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(at, end - at);
        if (line.compare(0, started_as.size(), started_as) == 0)
            line = program_name("ploxa") + ": " + line.substr(started_as.size());
        named += line;
        at = end;
    }
    return named;
}

temp_dir::temp_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ploxa-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string temp_dir::write(const std::string &name, const std::string &bytes) const
{
    std::string full = path_ + "/" + name;
    std::ofstream(full, std::ios::binary | std::ios::trunc) << bytes;
    return full;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

static void redirect(const std::string &path, int flags, int target)
{
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(127);
    close(fd);
}

// Whether a child has ended, left to be waited for all the same.
static bool has_ended(pid_t child)
{
    siginfo_t ended = {};
    return waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid != 0;
}

// Asks `done` every nap_us microseconds until it holds, napping at most
// limit_us in all; whether it held.
template <typename Condition>
static bool poll_until(Condition done, long nap_us, long limit_us)
{
    for (long napped = 0; napped < limit_us; napped += nap_us) {
        if (done())
            return true;
        timespec nap = {nap_us / 1000000, nap_us % 1000000 * 1000};
        nanosleep(&nap, nullptr);
    }
    return done();
}

// Writes each piece once the pipe is empty, so that every read the child
// makes takes exactly one piece, however the two are scheduled. Stops early
// if the child ends.
static void feed(int fd, const std::vector<std::string> &pieces, pid_t child)
{
    for (const auto &piece : pieces) {
        for (std::size_t done = 0; done < piece.size();) {
            ssize_t r = write(fd, piece.data() + done, piece.size() - done);
            if (r < 0)
                return;
            done += static_cast<std::size_t>(r);
        }
        // At most about 10 s for the child to take it.
        bool ended = false;
        poll_until(
            [&] {
                int unread = 0;
                if (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
                    return true;
                return ended = has_ended(child);
            },
            50, 10 * 1000 * 1000);
        if (ended)
            return;
    }
}

// The child's status as run_result gives it, once it has ended; -1 for a
// process that is no child of the test's (or was waited for already).
// Narrows the affinity mask to its first CPU, where there is a mask to narrow.
static void keep_one_cpu()
{
#ifdef __linux__
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_ZERO(&cpus);
            CPU_SET(cpu, &cpus);
            sched_setaffinity(0, sizeof cpus, &cpus);
            return;
        }
#endif
}

static int wait_status(pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// What to execute to start a ploxa build, and the argument list to give it.
struct command_line {
    std::string program;
    std::vector<std::string> words;

    std::vector<char *> argv()
    {
        std::vector<char *> list;
        for (auto &word : words)
            list.push_back(word.data());
        list.push_back(nullptr);
        return list;
    }
};

// In the child about to start `program`: the engine it is to use, and none
// that the test's own environment may name.
static void choose_engine(const ploxa_program &program)
{
    if (program.engine.empty())
        unsetenv("PLOXA_ENGINE");
    else
        setenv("PLOXA_ENGINE", program.engine.c_str(), 1);
}

// Starts `binary` as `argv0` (null: with no arguments at all), directly or
// through the emulator. There the program name is an option of the
// emulator's and cannot be left out: an empty one stands in for none.
static command_line ploxa_command(const std::string &binary, const char *argv0,
                                  const std::vector<std::string> &args)
{
    command_line command{binary, {}};
    if (emulator[0]) {
        command.program = emulator[0];
        for (const char *const *word = emulator; *word; word++)
            command.words.emplace_back(*word);
        if (emulator_argv0_option) {
            command.words.emplace_back(emulator_argv0_option);
            command.words.emplace_back(argv0 ? argv0 : "");
        }
        command.words.push_back(binary);
    } else if (argv0) {
        command.words.emplace_back(argv0);
    }
    command.words.insert(command.words.end(), args.begin(), args.end());
    return command;
}

run_result run_ploxa(const std::vector<std::string> &args, const run_setup &setup)
{
    temp_dir scratch;
    std::string in_path = setup.stdin_path.empty() ? scratch.write("stdin", setup.input) : setup.stdin_path;
    std::string out_path = setup.stdout_path.empty() ? scratch.path() + "/stdout" : setup.stdout_path;
    std::string err_path = scratch.path() + "/stderr";
    const ploxa_program &binary = setup.binary.empty() ? ploxa_binary() : setup.binary;

    command_line command = ploxa_command(binary.path, setup.no_argv0 ? nullptr : setup.argv0.c_str(), args);
    std::vector<char *> argv = command.argv();

    int dead_pipe[2] = {-1, -1};
    if (setup.stdout_closed_pipe) {
        if (pipe(dead_pipe) != 0)
            throw std::runtime_error("pipe failed");
        close(dead_pipe[0]);   // no reader, from the first write on
    }
    bool piped_input = !setup.stdin_pieces.empty();
    int in_pipe[2] = {-1, -1};
    if (piped_input) {
        if (pipe2(in_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        signal(SIGPIPE, SIG_IGN);   // a child that ends early must not end the feeder
    }

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!setup.cwd.empty() && chdir(setup.cwd.c_str()) != 0)
            _exit(127);
        if (piped_input)
            dup2(in_pipe[0], 0);
        else if (setup.stdin_fd >= 0)
            dup2(setup.stdin_fd, 0);
        else
            redirect(in_path, O_RDONLY, 0);
        if (setup.stdout_closed_pipe) {
            dup2(dead_pipe[1], 1);
            close(dead_pipe[1]);
        } else if (setup.stdout_fd >= 0) {
            dup2(setup.stdout_fd, 1);
        } else {
            redirect(out_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
        }
        redirect(err_path, O_WRONLY | O_CREAT | O_TRUNC, 2);
        signal(SIGPIPE, setup.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        choose_engine(binary);
        for (const auto &entry : setup.environment)
            putenv(const_cast<char *>(entry.c_str()));
        if (setup.one_cpu)
            keep_one_cpu();
        execv(command.program.c_str(), argv.data());
        _exit(127);
    }
    if (setup.stdout_closed_pipe)
        close(dead_pipe[1]);
    if (piped_input) {
        close(in_pipe[0]);
        feed(in_pipe[1], setup.stdin_pieces, pid);
        close(in_pipe[1]);
    }
    run_result r;
    r.status = wait_status(pid);
    if (setup.stdout_path.empty() && !setup.stdout_closed_pipe && setup.stdout_fd < 0)
        r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// Starts ploxa with standard input, output and error on the given fds, and
// every fd of `unused` closed in the child; with `terminal`, that terminal
// becomes its controlling terminal, as a shell's would be.
static pid_t spawn(const std::vector<std::string> &args, int in, int out, int err, const std::vector<int> &unused,
                   int terminal = -1)
{
    command_line command = ploxa_command(ploxa_binary().path, "ploxa", args);
    std::vector<char *> argv = command.argv();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        choose_engine(ploxa_binary());
        if (terminal >= 0) {
            setsid();
            ioctl(terminal, TIOCSCTTY, 0);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd : unused)
            if (fd > 2)
                close(fd);
        execv(command.program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

ploxa_process start_ploxa(const std::vector<std::string> &args)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(args, in[0], out[1], err[1], {in[0], in[1], out[0], out[1], err[0], err[1]});
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

ploxa_process start_ploxa_at_terminal(const std::vector<std::string> &args, bool typed_input)
{
    int terminal = -1, side = -1;
    if (openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    termios t;
    tcgetattr(side, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(side, TCSANOW, &t);
    int in[2] = {-1, -1}, err[2];
    if ((!typed_input && pipe(in) != 0) || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = spawn(args, typed_input ? side : in[0], side, err[1], {terminal, side, in[0], in[1], err[0], err[1]},
                      side);
    close(side);
    close(err[1]);
    if (!typed_input)
        close(in[0]);
    return {pid, typed_input ? terminal : in[1], terminal, err[0]};
}

std::string read_available(int fd, int timeout_ms)
{
    std::string got;
    pollfd p = {fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, got.empty() ? timeout_ms : 50) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string read_to_end(int fd)
{
    std::string all;
    std::string buf(1 << 16, '\0');
    for (;;) {
        ssize_t r = read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return all;
        all.append(buf.data(), static_cast<std::size_t>(r));
    }
}

run_result finish_ploxa(ploxa_process &p)
{
    close(p.in);
    run_result r;
    r.out = read_to_end(p.out);
    r.err = read_to_end(p.err);
    close(p.out);
    close(p.err);
    r.status = wait_status(p.pid);
    return r;
}

int status_within(int pid, int timeout_ms)
{
    if (poll_until([pid] { return has_ended(pid); }, 10 * 1000, timeout_ms * 1000L))
        return wait_status(pid);
    kill(pid, SIGKILL);
    wait_status(pid);
    return -1;
}
