#!/usr/bin/env python3
"""ploxa -e output loads into PostgreSQL exactly: every cell that COPY's text
format reads back is the field that Python's csv module reads from the input.

Usage: postgres_copy_test.py PLOXA

Starts a throwaway server of its own (a data directory and a Unix socket in a
fresh temporary directory, no TCP, trust authentication), loads each file of
data/loaders, a generated file and the CSV files of some Debian data packages
through `psql -c "\\copy ..."` with each delimiter, and compares every cell.
A data package's file is loaded when it is CSV by ploxa's strict reading, so
that Python and ploxa must agree on it, and has one width, as a table does;
the others are named with the reason. Too few loaded from an installed
package fails the test; a package not installed skips it, once all else has
passed. As root the server runs as an unprivileged user, since PostgreSQL
refuses to run as root. The database is SQL_ASCII, which stores bytes as they
come, so the comparison is of bytes and the generated data may hold bytes
that are not UTF-8.
"""
import csv
import ctypes
import glob
import io
import os
import pwd
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FIXTURES = Path(__file__).resolve().parent / "data" / "loaders"
PORT = "5432"   # names the socket file only: the server listens on no TCP port
USER = "ploxa"
# ploxa's -d, and the options \copy gets for it: TAB is COPY's own default.
DELIMITERS = [("|", " with (delimiter '|')"), ("\\t", ""), (",", " with (delimiter ',')")]
# Replacements that need escaping themselves, for the file that has quoted line breaks.
REPLACEMENTS = ("line_breaks.csv", "\\", "|")
# Real files that no fixture imitates well, with the fewest of each package
# that must load: close to what Debian 12's packages give, so that a file
# turning unloadable gets a look.
DATA_PACKAGES = [
    # CR LF, quoted commas, headers: many small tables
    ("gdal-data", "/usr/share/gdal/*.csv", 60),
    # backslashes, TABs, quoted line breaks and '|' in tens of thousands of records
    ("ieee-data", "/usr/share/ieee-data/*.csv", 4),
    # every field quoted, many of them empty
    ("libeccodes-data", "/usr/share/eccodes/definitions/taf/CCCC.txt", 1),
]


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(77)


def server_programs():
    """The newest Debian server's directory of programs, else the PATH's."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"),
                   key=lambda p: int(Path(p).parts[-3]) if Path(p).parts[-3].isdigit() else 0)
    if found:
        bin_dir = Path(found[-1]).parent
    elif shutil.which("postgres"):
        bin_dir = Path(shutil.which("postgres")).resolve().parent
    else:
        skip("no PostgreSQL server (Debian package postgresql)")
    psql = bin_dir / "psql" if (bin_dir / "psql").exists() else shutil.which("psql")
    if not psql or not (bin_dir / "initdb").exists():
        skip(f"no psql or initdb beside {bin_dir / 'postgres'} (Debian package postgresql)")
    return bin_dir, str(psql)


def server_account():
    """As root, the unprivileged account the server runs as; else None."""
    if os.geteuid() != 0:
        return None
    for name in ("postgres", "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    skip("running as root with neither a postgres nor a nobody account to run the server as")


def as_account(account):
    """Popen arguments that run a program as the account, with the server's
    death tied to this test's, so that a killed test leaves no server."""
    def die_with_parent():
        ctypes.CDLL(None).prctl(1, signal.SIGQUIT)   # PR_SET_PDEATHSIG: immediate shutdown
    kwargs = {"preexec_fn": die_with_parent} if sys.platform.startswith("linux") else {}
    if account:
        kwargs.update(user=account.pw_uid, group=account.pw_gid, extra_groups=[])
    return kwargs


class Server:
    """A throwaway cluster in the directory work: created, started, asked
    through psql, and stopped."""

    def __init__(self, bin_dir, psql, work, account):
        self.psql, self.work = psql, work
        data, log = work / "data", work / "server.log"
        initdb = subprocess.run(
            [bin_dir / "initdb", "-D", data, "-E", "SQL_ASCII", "--locale=C", "-A", "trust",
             "-U", USER, "--no-sync", "--no-instructions"],
            cwd=work, capture_output=True, text=True, **as_account(account))
        if initdb.returncode != 0:
            cannot_start("initdb failed", initdb.stdout + initdb.stderr, account)
        with open(log, "wb") as out:
            self.process = subprocess.Popen(
                [bin_dir / "postgres", "-D", data, "-k", work, "-p", PORT, "-c", "listen_addresses=",
                 "-c", "fsync=off", "-c", "autovacuum=off"],
                cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=out, **as_account(account))
        socket = work / f".s.PGSQL.{PORT}"
        deadline = time.monotonic() + 60
        while self.process.poll() is None and time.monotonic() < deadline:
            if socket.exists() and self.run("select 1").returncode == 0:
                return
            time.sleep(0.05)
        self.stop()
        cannot_start("the server did not start", log.read_text(errors="replace"), account)

    def stop(self):
        self.process.send_signal(signal.SIGINT)   # fast shutdown
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def command(self, *commands):
        command = [self.psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                   "-h", str(self.work), "-p", PORT, "-U", USER, "-d", "postgres"]
        for c in commands:
            command += ["-c", c]
        return command

    @staticmethod
    def env():
        env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
        env["PGCLIENTENCODING"] = "SQL_ASCII"   # bytes through unconverted, as the database stores them
        return env

    def run(self, *commands, stdin=subprocess.DEVNULL):
        return subprocess.run(self.command(*commands), env=self.env(), stdin=stdin, capture_output=True)


def cannot_start(what, output, account):
    """As root a server must start, so its failure is the test's; as any
    other user it may be the account's limits, and the test is skipped."""
    if account is None:
        first = next((line for line in output.splitlines() if line.strip()), "")
        skip(f"{what} as user {pwd.getpwuid(os.geteuid()).pw_name}: {first.strip()}")
    print(f"{what}:\n{output}")
    sys.exit(1)


def csv_records(path):
    """The file's records as Python's csv module reads them, as bytes (latin-1
    maps each byte to one character), without a leading UTF-8 byte-order mark,
    which ploxa -e drops."""
    raw = path.read_bytes().removeprefix(b"\xef\xbb\xbf")
    rows = csv.reader(io.StringIO(raw.decode("latin-1"), newline=""))
    return [[f.encode("latin-1") for f in r] for r in rows]


def unloadable(ploxa, path, records):
    """Why the file cannot stand for a table, or None. -e, since a delimiter
    in the data is no fault of the CSV."""
    strict = subprocess.run([ploxa, "-c", "-e", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    said = strict.stderr.decode(errors="replace").strip().removeprefix(f"{ploxa}: ")
    if strict.returncode == 100:
        return f"not CSV to ploxa -c -e ({said})"
    if strict.returncode != 0:
        # A crash is ploxa's fault, never the file's.
        raise RuntimeError(f"ploxa -c -e {path} exited {strict.returncode}: {said}")
    widths = sorted({len(r) for r in records})
    if not widths:
        return "no records"
    if len(widths) > 1:
        return "records of " + ", ".join(map(str, widths)) + " fields"
    return None


def installed(package):
    try:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                                capture_output=True, text=True).stdout
    except FileNotFoundError:
        return False
    return status == "install ok installed"


def data_package_files(ploxa):
    """The loadable files of the data packages as (package, path, records),
    the faults (a package short of its least, ploxa failing on a file), and
    the packages not installed."""
    loadable, faults, missing = [], [], []
    for package, pattern, least in DATA_PACKAGES:
        paths = sorted(Path(p) for p in glob.glob(pattern))
        if not paths and not installed(package):
            missing.append(package)
            continue
        count = 0
        for path in paths:
            records = csv_records(path)
            try:
                reason = unloadable(ploxa, path, records)
            except RuntimeError as fault:
                faults.append(str(fault))
                continue
            if reason:
                print(f"not loadable: {package} {path}: {reason}")
            else:
                loadable.append((package, path, records))
                count += 1
        print(f"{package}: {count} of {len(paths)} files loadable ({pattern})")
        if count < least:
            faults.append(f"{package}: {count} files of {pattern} loadable, {least} expected")
    return loadable, faults, missing


def generated_csv(path, seed=20260104, records=300, fields=5):
    """CSV whose fields are full of what COPY's text format escapes: quoted
    or not at random, with CR LF, LF and CR record ends mixed."""
    rng = random.Random(seed)
    pieces = [b"a", b"Z", b"7", b" ", b"\\", b"\\\\", b"\t", b"\r", b"\n", b"\r\n", b'"',
              b",", b"|", b".", b"N", b"\\N", b"\\.", b"\\325", b"\xc3\xa9", b"\xff"]
    out = bytearray()
    for _ in range(records):
        row = []
        for _ in range(fields):
            field = b"".join(rng.choice(pieces) for _ in range(rng.randrange(0, 10)))
            if rng.random() < 0.3 or any(c in field for c in b'",\r\n'):
                field = b'"' + field.replace(b'"', b'""') + b'"'
            row.append(field)
        out += b",".join(row) + rng.choice([b"\n", b"\r\n", b"\r"])
    path.write_bytes(out)
    return path


def load(server, ploxa, table, path, width, delimiter, copy_options, replacements=()):
    """ploxa -e's output of the file, piped into \\copy; an error's text or None."""
    created = server.run(f"create table {table} (line serial, "
                         + ", ".join(f"c{i} text" for i in range(width)) + ")")
    if created.returncode != 0:
        return "create table: " + created.stderr.decode(errors="replace")
    options = ["-e", "-d", delimiter] + [a for o, v in zip(("-r", "-n"), replacements) for a in (o, v)]
    columns = ", ".join(f"c{i}" for i in range(width))
    writer = subprocess.Popen([ploxa, *options, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    copy = server.run(f"\\copy {table} ({columns}) from stdin{copy_options}", stdin=writer.stdout)
    writer.stdout.close()
    errors = writer.stderr.read().decode(errors="replace").strip()
    problems = []
    if writer.wait() != 0:
        problems.append(f"ploxa {' '.join(options)} exited {writer.returncode}: {errors}")
    if copy.returncode != 0:
        problems.append("psql: " + copy.stderr.decode(errors="replace").strip())
    return "; ".join(problems) or None


def loaded(server, table, width):
    """The table's cells in load order, each as its bytes, or None for NULL."""
    cells = ", ".join(f"coalesce(encode(convert_to(c{i}, 'SQL_ASCII'), 'hex'), 'NULL')"
                      for i in range(width))
    result = server.run(f"select {cells} from {table} order by line")
    if result.returncode != 0:
        sys.exit("reading back: " + result.stderr.decode(errors="replace"))
    return [[None if h == "NULL" else bytes.fromhex(h) for h in line.split("|")]
            for line in result.stdout.decode().splitlines()]


def first_difference(expected, actual):
    for r, (want, got) in enumerate(zip(expected, actual), 1):
        for c, (w, g) in enumerate(zip(want, got), 1):
            if w != g:
                loaded_as = "NULL" if g is None else repr(g)
                return f"record {r}, field {c}: the CSV has {w!r}, the table {loaded_as}"
    if len(expected) != len(actual):
        return f"the CSV has {len(expected)} records, the table {len(actual)}"
    return None


def replaced(records, cr, lf):
    # Every CR and LF that csv leaves in a field stood inside quotes.
    return [[f.replace(b"\r", cr).replace(b"\n", lf) for f in r] for r in records]


def run(server, ploxa):
    """Whether every load was exact and every installed data package gave
    enough files; the data packages not installed."""
    files = sorted(FIXTURES.glob("*.csv")) + [generated_csv(server.work / "generated.csv")]
    inputs = []   # (label, path, records)
    for path in files:
        records = csv_records(path)
        if len({len(r) for r in records}) != 1:
            sys.exit(f"{path}: records of more than one width; the test needs one width per file")
        inputs.append((path.name, path, records))
    real, faults, missing = data_package_files(ploxa)
    inputs += [(f"{package} {path}", path, records) for package, path, records in real]
    cases = [(label, path, records, d, o, ()) for label, path, records in inputs
             for d, o in DELIMITERS]
    name, cr, lf = REPLACEMENTS
    breaks = next(i for i in inputs if i[1] == FIXTURES / name)
    cases.append((*breaks, "|", DELIMITERS[0][1], (cr, lf)))
    failures = cells = 0
    for n, (label, path, expected, delimiter, copy_options, replacements) in enumerate(cases):
        if replacements:
            expected = replaced(expected, *(r.encode() for r in replacements))
        width = len(expected[0])
        table = f"t{n}"
        what = f"{label} with -d '{delimiter}'" + "".join(
            f" {o} '{v}'" for o, v in zip(("-r", "-n"), replacements))
        problem = load(server, ploxa, table, path, width, delimiter, copy_options, replacements)
        if problem is None:
            problem = first_difference(expected, loaded(server, table, width))
        if problem:
            failures += 1
            print(f"FAIL {what}: {problem}")
        else:
            cells += width * len(expected)
    print(f"{len(cases) - failures} of {len(cases)} loads exact ({cells} cells compared)")
    for why in faults:
        print(f"FAIL {why}")
    return failures == 0 and not faults, missing


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bin_dir, psql = server_programs()
    account = server_account()
    # A termination ends the run through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    work = Path(tempfile.mkdtemp(prefix="ploxa-postgres-"))
    server = None
    try:
        if account:
            os.chown(work, account.pw_uid, account.pw_gid)
        server = Server(bin_dir, psql, work, account)
        ok, missing = run(server, sys.argv[1])
    finally:
        if server:
            server.stop()
        shutil.rmtree(work, ignore_errors=True)
    if ok and missing:
        skip("no real-world CSV from the Debian packages " + ", ".join(missing)
             + " (.ci/install-tools installs them)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
