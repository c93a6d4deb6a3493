"""The benchmark behind bench/run: tallybird against an instant echo floor, a client talking to
itself, and two peer echo robots (slixmpp, libstrophe) on one private Prosody, interleaved
round by round; then the reminder cycle against a private MariaDB. Prints the tables and
writes them to bench/results.md. Run by /usr/bin/python3 (the one with slixmpp)."""

import argparse
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))  # the test fixtures: Prosody, MariaDB, certificates

import fixtures.prosody as prosody_fixture  # noqa: E402
from fixtures.mariadb import MariaDB  # noqa: E402

DOMAIN = "localhost"
USER = "alice"
PASSWORD = "bench-secret"
TICK = os.sysconf("SC_CLK_TCK")
START_BOUND = 30.0  # only catches a robot that never comes online
SITE = "https://pm.example.org"


def quiet_prosody_config(*args, **kwargs):
    """The test fixture's configuration, tuned so that the server is not what is measured: no
    per-stanza debug log (a file write per stanza), and no Nagle on the server's sockets (with
    it, each answer may wait for the peer's delayed ACK, and the figures jump between
    modes from run to run)."""
    text = original_config(*args, **kwargs)
    if 'gc = { mode = "generational" }' not in text:
        raise RuntimeError("the Prosody fixture no longer sets the generational GC")
    text = text.replace('levels = { min = "debug" }', 'levels = { min = "warn" }')
    text = text.replace(', "stanza_debug"', "")
    # Global settings go before the first VirtualHost line.
    return text.replace("gc = {", "network_settings = { nagle = false }\ngc = {", 1)


original_config = prosody_fixture._config
prosody_fixture._config = quiet_prosody_config


# --- process figures -------------------------------------------------------------------------

def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks, from /proc/PID/stat."""
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    return cpu_ticks(pid) / TICK


def run_ns(pid):
    """Time on CPU of every thread, in ns (schedstat): finer than the tick for idle figures."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def status_kib(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise KeyError(key)


def loadavg():
    """The 1, 5 and 15 minute load averages: other work on the machine shows here."""
    return " / ".join(Path("/proc/loadavg").read_text().split()[:3])


def percentile(sorted_values, p):
    """Nearest rank."""
    if not sorted_values:
        return float("nan")
    rank = max(1, -(-len(sorted_values) * p // 100))
    return sorted_values[int(rank) - 1]


# --- the chat user ---------------------------------------------------------------------------

class LoadGen:
    """bench/loadgen.c as a subprocess: one command line in, one result line out."""

    def __init__(self, binary, server, workdir):
        self.err = open(workdir / "loadgen.stderr", "wb")
        self.proc = subprocess.Popen(
            [str(binary), str(server.c2s_port), f"{USER}@{DOMAIN}", PASSWORD,
             str(server.ca_file)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True, bufsize=1)
        ready = self._line()
        if not ready.startswith("ready "):
            raise RuntimeError(f"loadgen did not log in: {ready!r}")
        self.jid = ready.split()[1]

    def _line(self):
        line = self.proc.stdout.readline()
        if not line:
            self.err.flush()
            raise RuntimeError("loadgen ended: " + Path(self.err.name).read_text()[-2000:])
        return line.strip()

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        return self._line()

    @staticmethod
    def fields(line):
        return dict(part.split("=", 1) for part in line.split()[1:])

    def await_presence(self, bare, start):
        """Sends the await, runs start() once the loadgen watches, returns (presence_ns, value
        of start())."""
        if self.command(f"await {bare} {START_BOUND}") != "waiting":
            raise RuntimeError("loadgen did not start waiting")
        started = start()
        line = self._line()
        if not line.startswith("presence "):
            raise RuntimeError(f"no presence from {bare} within {START_BOUND}s")
        return int(line.split()[1]), started

    def latency(self, to, count):
        line = self.command(f"latency {to} {count}")
        head, _, samples = line.partition(" samples=")
        f = self.fields(head)
        values = sorted(float(v) for v in samples.split(",") if v)
        return values, {k: int(v) for k, v in f.items()}

    def throughput(self, to, count, window):
        f = self.fields(self.command(f"throughput {to} {count} {window}"))
        return {k: (float(v) if "." in v else int(v)) for k, v in f.items()}

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.err.close()


# --- the robots ------------------------------------------------------------------------------

class Robot:
    """One robot program with its own account; start() launches it, stop() ends it by PID."""

    def __init__(self, key, label, account, workdir):
        self.key, self.label, self.account = key, label, account
        self.jid = f"{account}@{DOMAIN}"
        self.password = f"{account}-secret"
        self.workdir = workdir / key
        self.workdir.mkdir()
        self.proc = None
        self.runs = 0

    def argv(self, server):
        raise NotImplementedError

    def env(self, server):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "no_proxy")
               and not k.startswith("TALLYBIRD_DB_")}
        env["SSL_CERT_FILE"] = str(server.ca_file)
        return env

    def start(self, server):
        self.runs += 1
        out = open(self.workdir / f"stdout.{self.runs}", "wb")
        err = open(self.workdir / f"stderr.{self.runs}", "wb")
        started = time.monotonic_ns()
        self.proc = subprocess.Popen(self.argv(server), cwd=self.workdir, env=self.env(server),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        out.close()
        err.close()
        return started

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        parts = []
        for name in (f"stdout.{self.runs}", f"stderr.{self.runs}"):
            path = self.workdir / name
            if path.exists():
                parts.append(f"--- {self.key} {name}\n" + path.read_text(errors="replace")[-3000:])
        return "\n".join(parts)


class InstantEcho(Robot):
    def __init__(self, tools, workdir):
        super().__init__("instant", "instant echo (C)", "instant", workdir)
        self.binary = tools / "instant_echo"

    def argv(self, server):
        return [str(self.binary), str(server.c2s_port), self.jid, self.password,
                str(server.ca_file)]


class StropheEcho(InstantEcho):
    def __init__(self, tools, workdir):
        Robot.__init__(self, "strophe", "libstrophe echo", "strophe", workdir)
        self.binary = tools / "strophe_echo"


class SlixEcho(Robot):
    def __init__(self, workdir):
        super().__init__("slixmpp", "slixmpp echo", "slix", workdir)

    def argv(self, server):
        return ["/usr/bin/python3", str(ROOT / "bench" / "slix_echo.py"), str(server.c2s_port),
                self.jid, self.password, str(server.ca_file)]


class Tallybird(Robot):
    """build-release/tallybird copied beside its tallybird.ini; STARTTLS on c2s (-notls)."""

    def __init__(self, binary, workdir):
        super().__init__("tallybird", "tallybird", "tallybird", workdir)
        shutil.copy(binary, self.workdir / "tallybird")
        self.db_env = {}

    def write_ini(self, server):
        (self.workdir / "tallybird.ini").write_text(
            f"server = 127.0.0.1:{server.c2s_port}\nusername = {self.jid}\n"
            f"password = {self.password}\nnotls = true\n")

    def argv(self, server):
        return [str(self.workdir / "tallybird")]

    def env(self, server):
        env = super().env(server)
        env["TZ"] = "UTC"
        env.update(self.db_env)
        return env


# --- the chat benchmark ----------------------------------------------------------------------

def write_rosters(server, owner, contacts):
    """Mutual subscriptions written before anyone logs in, so each robot's initial presence
    reaches the user (the moment start-up is measured to). Prosody's internal storage format."""
    directory = server.dir / "data" / DOMAIN / "roster"
    directory.mkdir(parents=True, exist_ok=True)
    items = "".join(f'\t["{c}"] = {{ ["subscription"] = "both"; ["groups"] = {{}}; }};\n'
                    for c in contacts)
    (directory / f"{owner}.dat").write_text(
        'return {\n\t[false] = { ["version"] = 1; ["pending"] = {}; };\n' + items + "};\n")


class ChatBench:
    def __init__(self, args, tools, tallybird_bin, workdir):
        self.args = args
        tools = tools.resolve()
        self.robots = [InstantEcho(tools, workdir), SlixEcho(workdir), StropheEcho(tools, workdir),
                       Tallybird(tallybird_bin.resolve(), workdir)]
        self.by_key = {r.key: r for r in self.robots}
        self.tools = tools
        self.workdir = workdir
        # key -> figure -> list over rounds
        self.data = {k: {} for k in ["instant", "self", "slixmpp", "strophe", "tallybird"]}
        self.server = None
        self.loadgen = None

    def record(self, key, figure, value):
        self.data[key].setdefault(figure, []).append(value)

    def setup(self):
        self.server = prosody_fixture.Prosody().start()
        self.server.register(USER, PASSWORD)
        for robot in self.robots:
            self.server.register(robot.account, robot.password)
            write_rosters(self.server, robot.account, [f"{USER}@{DOMAIN}"])
        write_rosters(self.server, USER, [r.jid for r in self.robots])
        self.by_key["tallybird"].write_ini(self.server)
        self.loadgen = LoadGen(self.tools / "loadgen", self.server, self.workdir)

    def teardown(self):
        for robot in self.robots:
            robot.stop()
        if self.loadgen:
            self.loadgen.close()
        if self.server:
            self.server.stop()

    def start_robot(self, robot):
        """Starts the robot and waits for its presence at the user: start-up time in ms."""
        presence_ns, started_ns = self.loadgen.await_presence(
            robot.jid, lambda: robot.start(self.server))
        if not robot.alive():
            raise RuntimeError(f"{robot.key} ended at start\n{robot.output()}")
        return (presence_ns - started_ns) / 1e6

    def measure_traffic(self, key, to, pid):
        a = self.args
        self.loadgen.latency(to, a.warmup)
        samples, counts = self.loadgen.latency(to, a.latency_count)
        for p, name in ((50, "p50"), (90, "p90"), (99, "p99"), (100, "max")):
            self.record(key, name, percentile(samples, p))
        self.record(key, "latency_lost", counts["lost"])
        self.record(key, "latency_dup", counts["dup"])

        server_cpu0 = cpu_seconds(self.server.pid)
        cpu0 = cpu_seconds(pid) if pid else None
        t = self.loadgen.throughput(to, a.throughput_count, a.window)
        server_cpu = cpu_seconds(self.server.pid) - server_cpu0
        self.record(key, "rate", t["answered"] / t["wall_s"] if t["wall_s"] else 0.0)
        self.record(key, "lost", t["lost"] + counts["lost"])
        self.record(key, "dup", t["dup"] + counts["dup"])
        self.record(key, "loadgen_share", t["cpu_s"] / t["wall_s"] if t["wall_s"] else 0.0)
        self.record(key, "server_share", server_cpu / t["wall_s"] if t["wall_s"] else 0.0)
        if pid:
            used = cpu_seconds(pid) - cpu0
            self.record(key, "cpu_per_1000", used / max(t["answered"], 1) * 1000)
            self.record(key, "robot_share", used / t["wall_s"] if t["wall_s"] else 0.0)

    def one_robot(self, robot):
        startup = self.start_robot(robot)
        time.sleep(0.2)  # let the login's last replies settle before reading the memory
        pid = robot.proc.pid
        self.record(robot.key, "startup_ms", startup)
        self.record(robot.key, "rss_login", status_kib(pid, "VmRSS") / 1024)
        self.measure_traffic(robot.key, robot.jid, pid)
        if not robot.alive():
            raise RuntimeError(f"{robot.key} ended under load\n{robot.output()}")
        self.record(robot.key, "rss_peak", status_kib(pid, "VmHWM") / 1024)
        robot.stop()

    def rounds(self):
        order = ["instant", "self", "slixmpp", "strophe", "tallybird"]
        for n in range(self.args.rounds):
            turn = order[n % len(order):] + order[:n % len(order)]
            print(f"round {n + 1}/{self.args.rounds}: {' '.join(turn)}", flush=True)
            for key in turn:
                if key == "self":
                    self.measure_traffic("self", "self", None)
                else:
                    self.one_robot(self.by_key[key])

    def idle(self):
        """Every robot online at once, nothing sent: CPU over the idle window, once per robot."""
        print(f"idle: {self.args.idle} s with every robot online", flush=True)
        for robot in self.robots:
            self.start_robot(robot)
        time.sleep(2.0)
        before = {r.key: (cpu_ticks(r.proc.pid), run_ns(r.proc.pid)) for r in self.robots}
        time.sleep(self.args.idle)
        for robot in self.robots:
            ticks0, ns0 = before[robot.key]
            pid = robot.proc.pid
            self.record(robot.key, "idle_ms", (run_ns(pid) - ns0) / 1e6)
            self.record(robot.key, "idle_tick_ms", (cpu_ticks(pid) - ticks0) * 1000 / TICK)
            robot.stop()


# --- the reminder cycle ----------------------------------------------------------------------

class LineWatch:
    """Reads a pipe in big chunks, stamping each line with the time its chunk arrived."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fd = self.stream.fileno()
        rest = b""
        while True:
            chunk = os.read(fd, 1 << 20)
            now = time.monotonic_ns()
            if not chunk:
                break
            parts = (rest + chunk).split(b"\n")
            rest = parts.pop()
            with self.cond:
                self.lines.extend((now, p.decode("utf-8", "replace")) for p in parts)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, predicate, bound):
        deadline = time.monotonic() + bound
        seen = 0
        with self.cond:
            while True:
                for i in range(seen, len(self.lines)):
                    if predicate(self.lines[i][1]):
                        return self.lines[i]
                seen = len(self.lines)
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return None
                self.cond.wait(left)


def minute_text(moment=None):
    moment = moment or datetime.datetime.now(datetime.timezone.utc)
    return moment.strftime("%Y-%m-%d %H:%M")


class ReminderBench:
    SIZES = (0, 10, 100, 1000)
    USERS_PER_TASK = 3

    def __init__(self, args, chat, workdir):
        self.args = args
        self.chat = chat
        self.robot = chat.by_key["tallybird"]
        self.workdir = workdir
        self.db = None
        self.data = {n: {} for n in self.SIZES}

    def setup(self):
        self.db = MariaDB().start()
        # Every statement in a file would slow the server down for all the wrong reasons.
        self.db.sql("SET GLOBAL general_log = 0;")
        self.db.sql((ROOT / "tests" / "fixtures" / "schema.sql").read_text(),
                    database=self.db.database)
        most = max(self.SIZES)
        tasks, fields = [], []
        for t in range(1, most + 1):
            users = [1000 + (t - 1) * self.USERS_PER_TASK + k for k in range(self.USERS_PER_TASK)]
            tasks.append(f"({t + 100}, 7, 'task {t}', '{','.join(map(str, users))}')")
            fields.append(f"(10, {t + 100}, '2000-01-01 00:00')")
            fields.extend(f"(11, {u}, 'u{u}@{DOMAIN}')" for u in users)
        self.db.sql("INSERT INTO tasks (id, projects_id, name, assigned_to) VALUES "
                    + ",".join(tasks) + ";\nINSERT INTO extra_fields_list "
                    "(extra_fields_id, bind_id, value) VALUES " + ",".join(fields) + ";",
                    database=self.db.database)
        password_file = self.workdir / "db-password"
        password_file.write_text(self.db.password + "\n")
        self.robot.db_env = {
            "TALLYBIRD_DB_HOST": self.db.host, "TALLYBIRD_DB_USER": self.db.user,
            "TALLYBIRD_DB_PASSWORD_FILE": str(password_file),
            "TALLYBIRD_DB_NAME": self.db.database, "TALLYBIRD_SITE_URL": SITE}

    def teardown(self):
        self.robot.stop()
        self.robot.db_env = {}
        if self.db:
            self.db.remove()

    def connections(self):
        out = self.db.sql("SHOW GLOBAL STATUS LIKE 'Connections';")
        return int(out.split()[1])

    def settle_in_minute(self, need_s):
        """Waits for a minute with need_s seconds left in it."""
        second = datetime.datetime.now(datetime.timezone.utc).second
        if second > 59 - need_s:
            time.sleep(61 - second)

    def cycle(self, size):
        self.settle_in_minute(15)
        minute = minute_text()
        # Tasks 101.. are the benchmark's; the schema's own sample tasks are never due.
        self.db.sql(f"UPDATE extra_fields_list SET value = IF(bind_id BETWEEN 101 AND "
                    f"{size + 100}, '{minute}', '2000-01-01 00:00') WHERE extra_fields_id = 10;",
                    database=self.db.database)
        before = self.connections()
        started = time.monotonic_ns()
        robot = self.robot
        robot.runs += 1
        err = open(robot.workdir / f"stderr.{robot.runs}", "wb")
        robot.proc = subprocess.Popen(robot.argv(self.chat.server), cwd=robot.workdir,
                                      env=robot.env(self.chat.server), stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=err)
        err.close()
        watch = LineWatch(robot.proc.stdout)
        query = watch.wait_for(lambda line: line.startswith("SELECT "), START_BOUND)
        done = watch.wait_for(lambda line: line == "alerter works", 300)
        if query is None or done is None:
            robot.stop()
            raise RuntimeError(f"no reminder cycle:\n{[l for _, l in watch.lines][-20:]}")
        robot.stop()
        after = self.connections()
        if not query[1].endswith(f"'{minute}'") and not query[1].endswith(minute):
            raise RuntimeError(f"the robot examined another minute: {query[1]!r} vs {minute}")
        addresses = sum(1 for t, line in watch.lines
                        if t <= done[0] and line.startswith("u") and line.endswith("@" + DOMAIN))
        expected = size * self.USERS_PER_TASK
        if addresses != expected:
            raise RuntimeError(f"{size} tasks: {addresses} addresses, not {expected}")
        d = self.data[size]
        d.setdefault("from_start_ms", []).append((done[0] - started) / 1e6)
        d.setdefault("cycle_ms", []).append((done[0] - query[0]) / 1e6)
        # The status query itself is one connection.
        d.setdefault("connections", []).append(after - before - 1)

    def rounds(self):
        for n in range(self.args.reminder_rounds):
            turn = list(self.SIZES[n % 4:] + self.SIZES[:n % 4])
            print(f"reminder round {n + 1}/{self.args.reminder_rounds}: {turn} due tasks",
                  flush=True)
            for size in turn:
                self.cycle(size)


# --- the report ------------------------------------------------------------------------------

def med(values):
    return statistics.median(values) if values else float("nan")


def cell(values, fmt, ratio_to=None):
    if not values:
        return "–"
    m = med(values)
    text = fmt.format(m)
    if len(values) > 1:
        text += f" ({fmt.format(min(values))}–{fmt.format(max(values))})"
    if ratio_to:
        text += f" ×{m / ratio_to:.2f}"
    return text


FIGURES = [
    ("p50", "round trip p50, µs", "{:.0f}"),
    ("p90", "round trip p90, µs", "{:.0f}"),
    ("p99", "round trip p99, µs", "{:.0f}"),
    ("max", "round trip max, µs", "{:.0f}"),
    ("rate", "throughput, msg/s", "{:.0f}"),
    ("lost", "lost (sum over rounds)", None),
    ("dup", "answered twice (sum over rounds)", None),
    ("cpu_per_1000", "CPU s per 1,000 commands", "{:.4f}"),
    ("robot_share", "robot CPU share under load", "{:.0%}"),
    ("rss_login", "RSS after login, MiB", "{:.1f}"),
    ("rss_peak", "peak RSS after load, MiB", "{:.1f}"),
    ("startup_ms", "start → presence at user, ms", "{:.0f}"),
    ("idle_ms", "idle CPU over the idle window, ms", "{:.2f}"),
    ("loadgen_share", "load generator CPU share", "{:.0%}"),
    ("server_share", "Prosody CPU share under load", "{:.0%}"),
]
COLUMNS = [("instant", "instant echo (C)"), ("self", "self-send (1 pass)"),
           ("slixmpp", "slixmpp echo"), ("strophe", "libstrophe echo"), ("tallybird", "tallybird")]
NO_RATIO = {"lost", "dup", "loadgen_share", "server_share", "robot_share"}


def chat_table(chat):
    base = chat.data["instant"]
    lines = ["| figure | " + " | ".join(label for _, label in COLUMNS) + " |",
             "|---|" + "---|" * len(COLUMNS)]
    for key, label, fmt in FIGURES:
        if key == "idle_ms":
            label = f"idle CPU over {chat.args.idle:g} s, ms"
        row = [label]
        for col, _ in COLUMNS:
            values = chat.data[col].get(key, [])
            if fmt is None:
                row.append(str(sum(values)) if values else "–")
                continue
            ratio = None
            if col != "instant" and key not in NO_RATIO and base.get(key):
                ratio = med(base[key])
            row.append(cell(values, fmt, ratio))
        lines.append("| " + " | ".join(row) + " |")
    return lines


def reminder_table(rem):
    lines = ["| due tasks × 3 users | start → alerter works, ms | cycle (query → alerter works), ms"
             " | connections opened |", "|---|---|---|---|"]
    for size in rem.SIZES:
        d = rem.data[size]
        lines.append(f"| {size} | {cell(d.get('from_start_ms', []), '{:.0f}')} | "
                     f"{cell(d.get('cycle_ms', []), '{:.1f}')} | "
                     f"{cell(d.get('connections', []), '{:.0f}')} |")
    return lines


def targets(chat, rem):
    d = chat.data
    t, s, x, i = d["tallybird"], d["strophe"], d["slixmpp"], d["instant"]
    out = []

    def check(ok, text):
        out.append(f"- [{'x' if ok else ' '}] {'met' if ok else 'MISSED'}: {text}")

    def paired(other, figure):
        """Median of the per-round ratios: the robots of one round ran minutes apart at most,
        so this is steadier than the ratio of medians when the machine's speed drifts."""
        ratios = [a / b for a, b in zip(t[figure], other[figure]) if b]
        return f"; per-round ratio median ×{med(ratios):.2f}" if ratios else ""

    cpu, cpu_s, cpu_x = (med(v["cpu_per_1000"]) for v in (t, s, x))
    check(cpu <= 0.8 * cpu_s,
          f"CPU per 1,000 commands ≤ 0.8 × libstrophe's: tallybird {cpu:.4f} s, libstrophe "
          f"{cpu_s:.4f} s, ×{cpu / cpu_s:.2f}{paired(s, 'cpu_per_1000')}")
    below = [b / a for a, b in zip(t["cpu_per_1000"], x["cpu_per_1000"]) if a]
    check(cpu * 10 <= cpu_x,
          f"CPU per 1,000 commands ≥ 10× below slixmpp's: tallybird {cpu:.4f} s, slixmpp "
          f"{cpu_x:.4f} s, {cpu_x / cpu:.1f}× below; per-round median {med(below):.1f}× below")
    p50 = med(t["p50"])
    check(p50 <= 1.05 * med(i["p50"]),
          f"p50 round trip ≤ 1.05 × the instant echo's: {p50:.0f} µs vs {med(i['p50']):.0f} µs "
          f"(×{p50 / med(i['p50']):.3f}{paired(i, 'p50')})")
    rate = med(t["rate"])
    check(rate >= 0.95 * med(i["rate"]),
          f"throughput ≥ 0.95 × the instant echo's: {rate:.0f} vs {med(i['rate']):.0f} msg/s "
          f"(×{rate / med(i['rate']):.3f}{paired(i, 'rate')})")
    lost, dup = sum(t["lost"]), sum(t["dup"])
    check(lost == 0 and dup == 0, f"no command lost or answered twice: lost {lost}, twice {dup}")
    rss = med(t["rss_login"])
    check(rss <= med(s["rss_login"]),
          f"RSS after login ≤ libstrophe's: {rss:.1f} MiB vs {med(s['rss_login']):.1f} MiB"
          f" (×{rss / med(s['rss_login']):.2f})")
    up = med(t["startup_ms"])
    check(up <= med(s["startup_ms"]),
          f"start-up to presence ≤ libstrophe's: {up:.0f} ms vs {med(s['startup_ms']):.0f} ms")
    idle = med(t["idle_ms"])
    window = chat.args.idle
    if window >= 60:
        check(idle < 10, f"idle CPU over 60 s under 10 ms: {idle:.2f} ms over {window:g} s")
    else:
        out.append(f"- [ ] not judged (a {window:g} s window is too short): idle CPU over 60 s "
                   f"under 10 ms: {idle:.2f} ms over {window:g} s")
    if rem is not None and rem.data[100].get("from_start_ms"):
        c100 = med(rem.data[100]["from_start_ms"])
        check(c100 < 1000, f"a cycle with 100 due tasks × 3 users under 1 s: {c100:.0f} ms "
                           f"from the program's start ({med(rem.data[100]['cycle_ms']):.0f} ms "
                           "for the cycle itself)")
    return out


def report(args, chat, rem, started):
    now = datetime.datetime.now().astimezone()
    cores = os.cpu_count()
    lines = [
        "# tallybird benchmark results", "",
        f"{now:%Y-%m-%d %H:%M %Z} · {cores} cores · {platform.machine()} · Linux "
        f"{platform.release()} · `bench/run{' --quick' if args.quick else ''}` in "
        f"{(time.monotonic() - started) / 60:.1f} min · load average {args.load_before} before, "
        f"{loadavg()} after", "",
        "## Chat round trips, one private Prosody, STARTTLS on c2s for every client", "",
        f"Median over {args.rounds} interleaved rounds (min–max in brackets); ×N is the ratio "
        "to the instant echo's median. Per round: start the robot, "
        f"{args.warmup} round trips of warm-up, {args.latency_count} sequential round trips, "
        f"then {args.throughput_count} commands with a window of {args.window} outstanding. "
        "CPU is utime+stime of the robot process (/proc/PID/stat) across the throughput run; "
        "idle CPU is the run time of every thread (schedstat) with all robots online at once "
        f"and nothing sent for {args.idle:g} s, once per robot (clock-tick figure: "
        + ", ".join(f"{k} {med(chat.data[k].get('idle_tick_ms', [])):.0f} ms"
                    for k in ("instant", "slixmpp", "strophe", "tallybird")) + "). "
        "The self-send column is the user messaging its own full address: one pass through "
        "the server, no robot.", "",
    ]
    lines += chat_table(chat)
    if rem is not None:
        lines += ["", "## Reminder cycle against a private MariaDB (tallybird, TZ=UTC)", "",
                  f"Median over {args.reminder_rounds} rounds (min–max). The rows are due in "
                  "the current minute before the program starts, so its first cycle is "
                  "measured: from the program's start (login included) and from the cycle's "
                  "first line (the task query) to `alerter works`. Connections: the server's "
                  "`Connections` status before and after, less the status query's own.", ""]
        lines += reminder_table(rem)
    lines += ["", "## Targets", ""] + targets(chat, rem)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="a smoke run of a few minutes")
    parser.add_argument("--tools", type=Path, required=True, help="dir of the built C tools")
    parser.add_argument("--tallybird", type=Path, required=True)
    parser.add_argument("--output", type=Path, default=ROOT / "bench" / "results.md")
    parser.add_argument("--no-reminders", action="store_true")
    args = parser.parse_args()
    full = dict(rounds=7, warmup=50, latency_count=1000, throughput_count=20000, window=16,
                idle=60.0, reminder_rounds=5)
    quick = dict(rounds=3, warmup=20, latency_count=200, throughput_count=3000, window=16,
                 idle=10.0, reminder_rounds=2)
    for key, value in (quick if args.quick else full).items():
        setattr(args, key, value)

    started = time.monotonic()
    args.load_before = loadavg()
    workdir = Path(tempfile.mkdtemp(prefix="tallybird-bench-"))
    chat = ChatBench(args, args.tools, args.tallybird, workdir)
    rem = None
    failed = False
    try:
        chat.setup()
        chat.rounds()
        chat.idle()
        if not args.no_reminders:
            rem = ReminderBench(args, chat, workdir)
            try:
                rem.setup()
                rem.rounds()
            finally:
                rem.teardown()
    except BaseException:
        failed = True
        if chat.server:
            print(chat.server.log(40), file=sys.stderr)
        raise
    finally:
        chat.teardown()
        if not failed:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            print(f"robot output kept in {workdir}", file=sys.stderr)
    text = "\n".join(report(args, chat, rem, started)) + "\n"
    print()
    print(text)
    args.output.write_text(text)
    print(f"written to {args.output}")


if __name__ == "__main__":
    main()
