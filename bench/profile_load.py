"""Where tallybird's time goes while it answers a load, next to the libstrophe robot and the
instant echo: CPU per thread (/proc/PID/task), context switches (perf stat), system calls per
command (strace -c), a sampled profile (perf record), RSS after login by mapping and
instruction counts (callgrind).
Run by bench/run --profile; prints a report and writes it to bench/profile.md."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (the same server, user and robots as the benchmark)
import rss  # noqa: E402  (resident pages by mapping)


def thread_name(pid, tid):
    """The name a thread gave itself, or None once it is gone."""
    try:
        return Path(f"/proc/{pid}/task/{tid}/comm").read_text().strip()
    except OSError:
        return None


def thread_cpu(pid):
    """tid -> (utime, stime) in seconds, for every thread of the process."""
    out = {}
    for task in sorted(Path(f"/proc/{pid}/task").iterdir(), key=lambda p: int(p.name)):
        text = (task / "stat").read_text()
        fields = text[text.rindex(")") + 2:].split()
        out[int(task.name)] = (int(fields[11]) / bench.TICK, int(fields[12]) / bench.TICK)
    return out


def stop_tool(proc):
    """Ends a perf or strace that we attached, by its PID, and returns its stderr."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGINT)
    try:
        _, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        _, err = proc.communicate()
    return err


def attached(argv, pid):
    proc = subprocess.Popen(argv + ["-p", str(pid)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # the tool is attached before the load starts
    return proc


class Profiler:
    def __init__(self, args, workdir):
        self.args = args
        self.chat = bench.ChatBench(args, args.tools, args.tallybird, workdir)
        self.workdir = workdir
        self.out = []

    def say(self, *lines):
        for line in lines:
            print(line, flush=True)
            self.out.append(line)

    def load(self, robot, count):
        return self.chat.loadgen.throughput(robot.jid, count, self.args.window)

    def per_thread(self, robot):
        """Which thread spends the CPU: the process's threads in creation order, by the names
        they give themselves."""
        pid = robot.proc.pid
        before = thread_cpu(pid)
        t = self.load(robot, self.args.count)
        after = thread_cpu(pid)
        n = t["answered"]
        self.say(f"### {robot.label}: CPU per thread over {n} commands "
                 f"({n / t['wall_s']:.0f} msg/s)", "",
                 "| thread (creation order) | user µs/command | system µs/command |",
                 "|---|---|---|")
        total_u = total_s = 0.0
        for i, tid in enumerate(sorted(after)):
            u0, s0 = before.get(tid, (0.0, 0.0))
            u, s = after[tid][0] - u0, after[tid][1] - s0
            total_u, total_s = total_u + u, total_s + s
            name = "main" if i == 0 else thread_name(pid, tid) or f"thread {i}"
            self.say(f"| {name} | {u / n * 1e6:.1f} | {s / n * 1e6:.1f} |")
        self.say(f"| **all** | **{total_u / n * 1e6:.1f}** | **{total_s / n * 1e6:.1f}** |", "")

    def perf_stat(self, robot):
        proc = attached(["perf", "stat", "-e",
                         "task-clock,context-switches,cpu-migrations,page-faults"],
                        robot.proc.pid)
        t = self.load(robot, self.args.count)
        err = stop_tool(proc)
        n = t["answered"]
        figures = {}
        for line in err.splitlines():
            m = re.match(r"\s*([\d,.]+)\s+(?:msec\s+)?([\w-]+)", line)
            if m and m.group(2) in ("task-clock", "context-switches", "cpu-migrations",
                                    "page-faults"):
                figures[m.group(2)] = float(m.group(1).replace(",", ""))
        self.say(f"- {robot.label}: " + ", ".join(
            f"{k} {v / n:.2f}/command" if k != "task-clock" else f"task-clock {v * 1000 / n:.1f} "
            "µs/command" for k, v in figures.items()))

    def strace(self, robot):
        if not shutil.which("strace"):
            return
        proc = attached(["strace", "-c", "-f", "-U", "name,calls"], robot.proc.pid)
        t = self.load(robot, self.args.count // 4)
        err = stop_tool(proc)
        n = t["answered"]
        calls = []
        for line in err.splitlines():
            m = re.match(r"\s*(\w+)\s+(\d+)\s*$", line)
            if m and m.group(1) not in ("syscall", "total"):
                calls.append((int(m.group(2)), m.group(1)))
        calls.sort(reverse=True)
        total = sum(c for c, _ in calls)
        self.say(f"- {robot.label}: {total / n:.1f} system calls per command: " + ", ".join(
            f"{name} {c / n:.2f}" for c, name in calls[:8]))

    def perf_record(self, robot):
        """Sampled with kernel call chains: the kernel's side unwinds, so the inclusive share
        of each system call's entry point says what the CPU is spent on."""
        data = self.workdir / f"{robot.key}.perf.data"
        proc = attached(["perf", "record", "-g", "-F", "2999", "-o", str(data)], robot.proc.pid)
        self.load(robot, self.args.count)
        stop_tool(proc)
        report = subprocess.run(
            ["perf", "report", "-i", str(data), "--stdio", "--children", "--sort", "sym",
             "-g", "none", "--percent-limit", "0.5"], capture_output=True, text=True).stdout
        wanted = re.compile(r"\] (do_syscall_64|__x64_sys_\w+|pthread_cond_signal\S*|"
                            r"__futex_abstimed_wait_common|futex_wake|try_to_wake_up|"
                            r"tcp_sendmsg|schedule)$")
        rows = [line.rstrip() for line in report.splitlines() if wanted.search(line.rstrip())]
        self.say(f"#### perf record -g, {robot.label}: share of all samples, inclusive "
                 "(children) and self", "", "```", *rows[:24], "```", "")

    def latency_stat(self, robot):
        """Context switches and migrations per sequential round trip."""
        count = self.args.count // 10
        proc = attached(["perf", "stat", "-e", "context-switches,cpu-migrations"],
                        robot.proc.pid)
        samples, _ = self.chat.loadgen.latency(robot.jid, count)
        err = stop_tool(proc)
        figures = {}
        for line in err.splitlines():
            m = re.match(r"\s*([\d,.]+)\s+([\w-]+)", line)
            if m and m.group(2) in ("context-switches", "cpu-migrations"):
                figures[m.group(2)] = float(m.group(1).replace(",", ""))
        p50 = bench.percentile(samples, 50)
        self.say(f"- {robot.label}: p50 {p50:.0f} µs; " + ", ".join(
            f"{k} {v / count:.2f}/round trip" for k, v in figures.items()))

    def strace_latency(self, robot):
        if not shutil.which("strace"):
            return
        count = self.args.count // 20
        proc = attached(["strace", "-c", "-f", "-U", "name,calls"], robot.proc.pid)
        self.chat.loadgen.latency(robot.jid, count)
        err = stop_tool(proc)
        calls = []
        for line in err.splitlines():
            m = re.match(r"\s*(\w+)\s+(\d+)\s*$", line)
            if m and m.group(1) not in ("syscall", "total"):
                calls.append((int(m.group(2)), m.group(1)))
        calls.sort(reverse=True)
        total = sum(c for c, _ in calls)
        self.say(f"- {robot.label}: {total / count:.1f} system calls per round trip: " +
                 ", ".join(f"{name} {c / count:.2f}" for c, name in calls[:8]))

    def memory(self, robot):
        """RSS after login by mapping, KiB: which libraries and regions make it up."""
        pid = robot.proc.pid
        self.say(rss.line_by_name(robot.label, rss.smaps(pid), bench.status_kib(pid, "VmRSS")))

    def handoff(self):
        done = subprocess.run([str(self.args.tools / "handoff"), "5000"], capture_output=True,
                              text=True)
        self.say(f"- {done.stdout.strip()}")

    def callgrind(self, robot, toggles):
        """Instructions per command, counted only inside the functions that serve commands
        (the login and start-up are left out), with the functions they go to."""
        out = self.workdir / f"callgrind.{robot.key}.out"
        real_argv = robot.argv
        robot.argv = lambda server: [
            "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
            "--collect-atstart=no", *(f"--toggle-collect={t}" for t in toggles),
            *real_argv(server)]
        try:
            self.chat.start_robot(robot)
        finally:
            robot.argv = real_argv
        warmup, count = 50, self.args.callgrind_count
        self.chat.loadgen.latency(robot.jid, warmup)
        t = self.load(robot, count)
        # SIGINT is tallybird's orderly stop, SIGTERM the echo's; callgrind writes at the exit.
        os.kill(robot.proc.pid, signal.SIGINT if robot.key == "tallybird" else signal.SIGTERM)
        robot.proc.wait(timeout=60)
        robot.proc = None
        commands = warmup + t["answered"]

        def annotate(*options):
            text = subprocess.run(["callgrind_annotate", *options, str(out)],
                                  capture_output=True, text=True).stdout
            lines = text.splitlines()
            total = next((l for l in lines if "PROGRAM TOTALS" in l), "")
            first = next((i for i, l in enumerate(lines) if "file:function" in l), 0)
            rows = [re.sub(r"\[/\S*/", "[", l).replace(f"{bench.ROOT}/", "")
                    for l in lines[first + 2:] if l.strip()]
            return total, rows

        total, inclusive = annotate("--inclusive=yes")
        _, exclusive = annotate()
        ir = int(total.split()[0].replace(",", "")) if total else 0
        self.say(f"### callgrind, {robot.label}: {ir / max(commands, 1):,.0f} instructions per "
                 f"command ({commands} commands; collected inside {', '.join(toggles)})", "",
                 "Inclusive:", "", "```", *[r[:200] for r in inclusive[:22]], "```", "",
                 "Self:", "", "```", *[r[:200] for r in exclusive[:16]], "```", "")

    def run(self):
        chat = self.chat
        chat.setup()
        try:
            self.say("# tallybird profile under load", "",
                     f"{os.cpu_count()} cores, load average {bench.loadavg()} at the start; "
                     f"runs of {self.args.count} commands with a window of {self.args.window} "
                     "unless said otherwise.", "")
            robots = [chat.by_key[k] for k in ("instant", "strophe", "tallybird")]
            for robot in robots:
                chat.start_robot(robot)
                chat.loadgen.latency(robot.jid, 200)
                self.per_thread(robot)
                robot.stop()
            self.say("### perf stat under load", "")
            for robot in robots:
                chat.start_robot(robot)
                self.perf_stat(robot)
                robot.stop()
            self.say("", f"### perf stat over {self.args.count // 10} sequential round trips",
                     "")
            for robot in robots:
                chat.start_robot(robot)
                chat.loadgen.latency(robot.jid, 200)
                self.latency_stat(robot)
                robot.stop()
            self.say("", "### one hand-over between two threads on this machine "
                     "(bench/handoff.c: mutex + condition variable, consumer asleep)", "")
            self.handoff()
            self.say("", f"### system calls under load (strace -c -f, {self.args.count // 4} "
                     "commands)", "")
            for robot in robots:
                chat.start_robot(robot)
                self.strace(robot)
                robot.stop()
            self.say("", f"### system calls per sequential round trip (strace -c -f, "
                     f"{self.args.count // 20} round trips)", "")
            for robot in robots:
                chat.start_robot(robot)
                self.strace_latency(robot)
                robot.stop()
            self.say("")
            for robot in robots[1:]:
                chat.start_robot(robot)
                self.perf_record(robot)
                robot.stop()
            self.say("### RSS after login by mapping, KiB (file pages + anonymous ones)", "")
            for robot in robots[1:]:
                chat.start_robot(robot)
                time.sleep(0.2)
                self.memory(robot)
                robot.stop()
            self.say("")
            if shutil.which("valgrind"):
                self.callgrind(chat.by_key["instant"], ["mx_pump"])
                self.callgrind(chat.by_key["tallybird"],
                               ["jabberReader*", "jabberSender*", "worker(*"])
        finally:
            chat.teardown()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tools", type=Path, required=True)
    parser.add_argument("--tallybird", type=Path, required=True)
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--callgrind-count", type=int, default=3000)
    parser.add_argument("--window", type=int, default=16)
    parser.add_argument("--output", type=Path,
                        default=Path(__file__).resolve().parent / "profile.md")
    args = parser.parse_args()
    args.tools = args.tools.resolve()
    args.tallybird = args.tallybird.resolve()
    workdir = Path(tempfile.mkdtemp(prefix="tallybird-profile-"))
    profiler = Profiler(args, workdir)
    try:
        profiler.run()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    args.output.write_text("\n".join(profiler.out) + "\n")
    print(f"written to {args.output}")


if __name__ == "__main__":
    main()
