#include "device_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "run_ploxa.hpp"

extern char **environ;

const char *ploxa_stdio_binary() { return PLOXA_STDIO_BIN; }

namespace {

// The child's environment: ours, with the device preloaded when asked for.
// A sanitizer runtime would refuse to start behind a preloaded library.
std::vector<std::string> child_environment(const device_run &run)
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char **e = environ; *e; e++) {
        std::string var = *e;
        if (var.starts_with("ASAN_OPTIONS="))
            asan += ":" + var.substr(13);
        else if (!var.starts_with("LD_PRELOAD=") && !var.starts_with("WRITE_FAULTS="))
            env.push_back(var);
    }
    if (run.faults) {
        env.push_back("LD_PRELOAD=" WRITE_FAULTS_LIB);
        env.push_back("WRITE_FAULTS=" + *run.faults);
        env.push_back(asan);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

void nap_microseconds(long us)
{
    timespec t = {0, us * 1000};
    nanosleep(&t, nullptr);
}

// Writes each piece once the pipe is empty, so that every read the child
// makes takes exactly one piece, however the two are scheduled. Stops early
// if the child ends.
void feed(int fd, const std::vector<std::string> &pieces, pid_t child)
{
    for (const auto &piece : pieces) {
        for (std::size_t done = 0; done < piece.size();) {
            ssize_t r = write(fd, piece.data() + done, piece.size() - done);
            if (r < 0)
                return;
            done += static_cast<std::size_t>(r);
        }
        // At most about 10 s for the child to take it.
        for (int wait = 0; wait < 200000; wait++) {
            int unread = 0;
            if (ioctl(fd, FIONREAD, &unread) != 0 || unread == 0)
                break;
            siginfo_t ended = {};
            if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != 0)
                return;
            nap_microseconds(50);
        }
    }
}

void redirect(const std::string &path, int flags, int target)
{
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0 || dup2(fd, target) < 0)
        _exit(127);
    close(fd);
}

}  // namespace

device_result run_on_device(const device_run &run)
{
    temp_dir scratch;
    std::string out_path = run.stdout_path.empty() ? scratch.path() + "/stdout" : run.stdout_path;
    std::string err_path = scratch.path() + "/stderr";
    std::string in_path = run.stdin_path.empty() ? scratch.write("stdin", "") : run.stdin_path;

    std::vector<std::string> argv_strings = {"ploxa"};
    argv_strings.insert(argv_strings.end(), run.args.begin(), run.args.end());
    std::vector<std::string> env_strings = child_environment(run);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    bool piped_input = !run.stdin_pieces.empty();
    int in_pipe[2] = {-1, -1};
    if (piped_input && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // A child that ends early must not end the feeder.
    signal(SIGPIPE, SIG_IGN);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (piped_input)
            dup2(in_pipe[0], 0);
        else
            redirect(in_path, O_RDONLY, 0);
        if (run.stdout_fd >= 0)
            dup2(run.stdout_fd, 1);
        else
            redirect(out_path, O_WRONLY | O_CREAT | O_TRUNC, 1);
        redirect(err_path, O_WRONLY | O_CREAT | O_TRUNC, 2);
        signal(SIGPIPE, run.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        execve(run.binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (piped_input) {
        close(in_pipe[0]);
        feed(in_pipe[1], run.stdin_pieces, pid);
        close(in_pipe[1]);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    device_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (run.stdout_fd < 0)
        r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

const std::string &fault_device_unavailable()
{
    static const std::string why = [] {
        device_run probe;
        probe.binary = ploxa_stdio_binary();
        probe.faults = "";
        device_result r = run_on_device(probe);
        return r.status == 0 && r.err.empty() ? std::string()
                                               : "status " + std::to_string(r.status) + ", " + r.err;
    }();
    return why;
}

namespace {

std::string excerpt(const std::string &s, std::size_t from)
{
    std::string shown;
    for (char c : s.substr(from, 48)) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    return "\"" + shown + "\"";
}

}  // namespace

std::string difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) + " were wanted; from byte " +
           std::to_string(at) + ": " + excerpt(got, at) + " where " + excerpt(want, at) + " was wanted";
}
