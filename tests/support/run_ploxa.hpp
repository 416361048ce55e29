// Runs a ploxa binary as a child process and captures what it did.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// A ploxa program under test: its path, and the engine it is told to use
// with PLOXA_ENGINE (empty: none, so it picks as installed).
struct ploxa_program {
    std::string path;
    std::string engine;

    ploxa_program() = default;
    ploxa_program(std::string p, std::string e = "") : path(std::move(p)), engine(std::move(e)) {}
    ploxa_program(const char *p) : path(p) {}
    bool empty() const { return path.empty(); }
    // For failure messages: the engine, else the path.
    std::string label() const { return engine.empty() ? path : engine; }
};

inline std::ostream &operator<<(std::ostream &os, const ploxa_program &p)
{
    return os << p.label();
}

struct run_result {
    std::string out;
    std::string err;
    int status;   // exit status, or 128 + the signal that ended it
};

struct run_setup {
    std::string input;                 // bytes on standard input
    std::string stdin_path;            // or: this file as standard input
    int stdin_fd = -1;                 // or: this fd, whose offset the test then reads
    std::vector<std::string> stdin_pieces;  // or: a pipe that gets these one by one,
                                            // each once the last has been read
    std::string stdout_path;           // or: standard output to this file (e.g. /dev/full)
    int stdout_fd = -1;                // or: to this fd (a pipe the test reads)
    bool stdout_closed_pipe = false;   // standard output a pipe nobody reads
    bool ignore_sigpipe = false;
    std::string argv0 = "ploxa";       // the program's name as it is started
    bool no_argv0 = false;             // start with an empty argument list
    std::string cwd;                   // directory to run in
    ploxa_program binary;              // defaults to the ploxa under test
    std::vector<std::string> environment;   // NAME=value, set for it alone
    bool one_cpu = false;              // runs it on one CPU of those the test may use
};

run_result run_ploxa(const std::vector<std::string> &args, const run_setup &setup = {});

// The ploxa under test: the installed program unless another engine was
// selected.
const ploxa_program &ploxa_binary();
// The byte path, and every engine (see cmake/engines.cmake) that this CPU
// runs, the byte path first.
const ploxa_program &ploxa_scalar_binary();
const std::vector<ploxa_program> &engine_binaries();
// The installed program, whatever engine the tests selected.
ploxa_program installed_binary();
// The engine the installed program must choose on this CPU: the first
// kernel of its CPU family's table that this CPU runs, else the byte path.
std::string engine_expected_here();
// What the engines this CPU cannot run lack, one line each ("the avx2
// engine: this CPU lacks AVX2"); empty when it runs them all.
std::string engines_not_run_here();

// What this CPU lacks to run that engine, or null.
const char *cpu_lacks(const std::string &engine);

// Selects the ploxa under test by its engine's name ("scalar", "sse2",
// "avx2", "best" ...).
enum class selection { selected, unknown, not_on_this_cpu };
selection select_engine(const std::string &name);

// True when the ploxa under test runs without an emulator, so that a test may
// start it itself.
bool ploxa_runs_natively();

// True when the ploxa under test is a Windows build (run through wine), whose
// platform answers some things in its own way; the tests that meet those say
// which and why.
bool testing_windows_build();

// The name ploxa gives itself in messages when started as `argv0`. Windows
// hands a program the path it was started from, whatever name the parent
// meant (wine: drive Z: for the Linux root).
// `binary` (the ploxa under test by default) is the program started.
std::string program_name(const std::string &argv0, const ploxa_program &binary = {});

// Messages written for a ploxa started as "ploxa", with the name ploxa gives
// itself at the start of each of their lines.
std::string as_named(const std::string &err);

// A fresh directory, removed with its files when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    // Creates (or replaces) a file in the directory; returns its full path.
    std::string write(const std::string &name, const std::string &bytes) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// A ploxa process whose standard input and output are pipes held by the test.
struct ploxa_process {
    int pid;
    int in;    // write end of its standard input
    int out;   // read end of its standard output
    int err;   // read end of its standard error
};
ploxa_process start_ploxa(const std::vector<std::string> &args);
// The same with standard output a terminal, which `out` reads: it neither
// echoes nor changes what ploxa writes. With `typed_input` standard input is
// that terminal too, and `in` is `out`: what is written there is typed.
ploxa_process start_ploxa_at_terminal(const std::vector<std::string> &args, bool typed_input);

// Reads from fd what arrives within timeout_ms of quiet; "" on a timeout.
std::string read_available(int fd, int timeout_ms);
// Reads from fd until its end, or until a read fails; leaves it open.
std::string read_to_end(int fd);

// Closes its input, reads the rest of its output and its messages, and waits.
run_result finish_ploxa(ploxa_process &p);

// The status of a child the test started (as in run_result) once it has
// ended, or -1 if it still runs after timeout_ms, when it is killed.
int status_within(int pid, int timeout_ms);
