"""RSS after login only, without the load: the libstrophe robot and tallybird on one private
Prosody, started in turn, and what each one's resident pages are, mapping by mapping. No CPU
figure, so another run on the machine does not change the result.

usage: /usr/bin/python3 bench/rss.py --tools build-release/bench --tallybird build-release/tallybird
       [--rounds N] [--detail] [--env NAME=VALUE ...] [--variant LABEL=PATH ...]
       [--roots test|bundle|system]

--env sets a variable for every robot (GLIBC_TUNABLES=glibc.malloc.arena_max=1, say);
--variant adds another tallybird binary as a column of its own. --roots: `test` is bench.py's
SSL_CERT_FILE naming the test CA alone; `bundle` names the system's roots file with the test CA
appended; `system` names no file, so the system's default roots file is in play as in a
deployment, and puts the test CA in a hashed directory named by SSL_CERT_DIR.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench  # noqa: E402  (the same server, user and robots as the benchmark)

FIELDS = ("Rss", "Pss", "Anonymous", "Private_Dirty", "Shared_Clean", "Private_Clean")


def smaps(pid):
    """(mapping name, permissions) -> {field: KiB}, summed over the mapping's regions.
    A file-backed mapping's Anonymous pages are its copy-on-write pages (relocations, .data)."""
    groups, key = {}, None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        parts = line.split()
        if not parts[0].endswith(":") or not line[0].isupper():
            name = os.path.basename(parts[5]) if len(parts) > 5 else "[anon]"
            key = (name, parts[1])
            groups.setdefault(key, dict.fromkeys(FIELDS, 0))
        elif parts[0][:-1] in FIELDS:
            groups[key][parts[0][:-1]] += int(parts[1])
    return groups


def by_name(groups):
    out = {}
    for (name, _), f in groups.items():
        total = out.setdefault(name, dict.fromkeys(FIELDS, 0))
        for k, v in f.items():
            total[k] += v
    return out


def rollup(groups):
    total = dict.fromkeys(FIELDS, 0)
    for f in groups.values():
        for k, v in f.items():
            total[k] += v
    return total


def line_by_name(label, groups, vmrss):
    """One line: each mapping's resident KiB as file pages + copy-on-write/anonymous pages."""
    names = by_name(groups)
    top = sorted(names.items(), key=lambda kv: -kv[1]["Rss"])
    parts = []
    for name, f in top:
        if not f["Rss"]:
            continue
        anon, file = f["Anonymous"], f["Rss"] - f["Anonymous"]
        parts.append(f"{name} {f['Rss']}" + (f" ({file} file + {anon} anon)" if anon and file
                                            else ""))
    r = rollup(groups)
    return (f"- {label}: VmRSS {vmrss} KiB (file {r['Rss'] - r['Anonymous']}, anonymous "
            f"{r['Anonymous']}) = " + ", ".join(parts))


def detail(groups):
    rows = ["| mapping | perms | Rss | Anonymous | Shared_Clean | Private_Clean | Pss |",
            "|---|---|---|---|---|---|---|"]
    for (name, perms), f in sorted(groups.items(), key=lambda kv: -kv[1]["Rss"]):
        if f["Rss"]:
            rows.append(f"| {name} | {perms} | {f['Rss']} | {f['Anonymous']} | "
                        f"{f['Shared_Clean']} | {f['Private_Clean']} | {f['Pss']} |")
    return rows


SYSTEM_ROOTS = Path("/etc/ssl/certs/ca-certificates.crt")


class Variant(bench.Tallybird):
    def __init__(self, key, label, binary, workdir):
        bench.Robot.__init__(self, key, label, "tallybird", workdir)
        shutil.copy(binary, self.workdir / "tallybird")
        self.db_env = {}


def with_env(robot, extra, drop=()):
    """The robot's environment with `extra` on top and `drop` taken out (bench.Robot.env sets
    SSL_CERT_FILE)."""
    base = robot.env
    robot.env = lambda server: {k: v for k, v in {**base(server), **extra}.items()
                                if k not in drop}


def hashed_dir(ca_file, directory):
    """A certificate directory holding the CA, with the subject-hash links OpenSSL looks up."""
    directory.mkdir()
    shutil.copy(ca_file, directory)
    subprocess.run(["openssl", "rehash", str(directory)], check=True, capture_output=True)
    return directory


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tools", type=Path, required=True)
    parser.add_argument("--tallybird", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--detail", action="store_true", help="a table per mapping and perms")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--variant", action="append", default=[])
    parser.add_argument("--roots", choices=("test", "bundle", "system"), default="test")
    args = parser.parse_args()
    extra_env = dict(e.split("=", 1) for e in args.env)

    workdir = Path(tempfile.mkdtemp(prefix="tallybird-rss-"))
    chat = bench.ChatBench(args, args.tools, args.tallybird, workdir)
    robots = [chat.by_key["strophe"], chat.by_key["tallybird"]]
    for n, spec in enumerate(args.variant):
        label, path = spec.split("=", 1)
        robots.append(Variant(f"variant{n}", label, Path(path).resolve(), workdir))
    try:
        chat.setup()
        drop = set()
        if args.roots == "bundle":
            roots = workdir / "roots.pem"
            roots.write_bytes(SYSTEM_ROOTS.read_bytes() + chat.server.ca_file.read_bytes())
            extra_env["SSL_CERT_FILE"] = str(roots)
        elif args.roots == "system":
            extra_env["SSL_CERT_DIR"] = str(hashed_dir(chat.server.ca_file, workdir / "certs"))
            drop.add("SSL_CERT_FILE")
        for robot in robots:
            with_env(robot, extra_env, drop)
        for robot in robots[2:]:
            robot.write_ini(chat.server)
        figures = {r.key: [] for r in robots}
        last = {}
        for n in range(args.rounds):
            for robot in robots[n % len(robots):] + robots[:n % len(robots)]:
                chat.start_robot(robot)
                time.sleep(0.2)  # as bench.py: the login's last replies settle first
                pid = robot.proc.pid
                figures[robot.key].append(bench.status_kib(pid, "VmRSS"))
                last[robot.key] = (smaps(pid), figures[robot.key][-1])
                robot.stop()
        print(f"VmRSS after login, KiB, median of {args.rounds} (min–max):")
        for robot in robots:
            v = figures[robot.key]
            print(f"- {robot.label}: {statistics.median(v):.0f} ({min(v)}–{max(v)})")
        print("\nBy mapping, last round, KiB:")
        for robot in robots:
            print(line_by_name(robot.label, *last[robot.key]))
        if args.detail:
            for robot in robots:
                print(f"\n{robot.label}:\n")
                print("\n".join(detail(last[robot.key][0])))
    finally:
        chat.teardown()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
