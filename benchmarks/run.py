"""envelo side by side with its anchors (make bench).

Each row times one envelo operation (A) and the plain code a user would
write instead, its anchor (B), in the same process, in alternating rounds
A, B, A, B, ... Times are this process's CPU time (wall-clock time for the
rows run beside busy threads); absolute times on a shared machine are
still noise, and the figure is
the median of the per-round ratios A/B, printed with both medians and the
goal, and marked where the goal is not met. Nothing is asserted.

The table is also written as JSON (results/latest.json, for comparing two
runs: --compare) and drawn as a PNG (results/latest.png).

Run against a build that holds envelo, the companion module _envelo_testing
and the anchor module _envelo_bench_anchor on PYTHONPATH (make bench does).
"""

import argparse
import datetime
import json
import os
import pathlib
import platform
import random
import statistics
import string
import subprocess
import sys
import threading
import time
import timeit
from dataclasses import dataclass, field

import msgpack
import orjson

import _envelo_bench_anchor as anchor
import _envelo_testing as native
import envelo

HERE = pathlib.Path(__file__).resolve().parent
RESULTS = HERE / "results"

ROUNDS = 21  # rounds per row, each timing both sides once
ROUND_SECONDS = 0.012  # calibrated length of one side of one round
BODY_SETS = 10**5  # body sets before the reused-message read
MESSAGES = 2 * 10**5  # messages kept alive for the memory figure
MEMORY_GOAL = 256  # bytes per empty message
WORST_CALLS = 200  # calls timed one by one for a busy-thread row's worst wait
UPDATE_GOAL = 4.0  # update_user_properties against msgpack.dumps of the same mapping
# This process's CPU time: time spent waiting for a busy machine's cores is
# not counted (the rounds still share its caches and memory bandwidth).
CLOCK = time.process_time


@dataclass
class Row:
    """One operation and its anchor, as timeit statements over shared names."""

    name: str
    goal: float
    envelo: str
    anchor: str
    names: dict = field(default_factory=dict)
    busy_threads: int = 0  # pure-Python threads running meanwhile (then timed by the wall clock)


# ---- documents ----


def _word(rng, low, high):
    return "".join(rng.choices(string.ascii_letters + string.digits, k=rng.randint(low, high)))


def _value(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return rng.randint(-(10**9), 10**9)
    if kind == 1:
        return rng.uniform(-1e6, 1e6)
    if kind == 2:
        return _word(rng, 4, 40)
    if kind == 3:
        return [rng.choice([rng.randint(0, 10**6), _word(rng, 2, 10), rng.random()]) for _ in range(rng.randint(2, 6))]
    return {_word(rng, 3, 10): rng.choice([rng.randint(0, 10**6), _word(rng, 2, 12), rng.random()])
            for _ in range(rng.randint(2, 5))}


def document(*, size=None, entries=None, seed=1):
    """A dict of string keys holding ints, floats, strings, short lists and
    small nested dicts: about size bytes as JSON, or exactly entries entries."""
    rng = random.Random(seed)
    doc, used = {}, 2
    while (entries is None and used < size) or (entries is not None and len(doc) < entries):
        key = f"{_word(rng, 3, 12)}_{len(doc)}"
        doc[key] = _value(rng)
        used += len(orjson.dumps({key: doc[key]})) - 1
    return doc


# ---- rows ----


class PropertyAnchor:
    """A Python class whose property returns a stored int."""

    def __init__(self):
        self._cos = 2

    @property
    def cos(self):
        return self._cos


def rows():
    docs = {"1 KB": document(size=1024, seed=1), "64 KB": document(size=65536, seed=2)}
    small_goal = {"1 KB": 1.05, "64 KB": 1.02}
    out = []

    for label, d in docs.items():
        m = envelo.Envelo()
        out.append(Row(f"m.json = d ({label})", small_goal[label], "m.json = d", "dumps(d)",
                       dict(m=m, d=d, dumps=orjson.dumps)))
    for label, d in docs.items():
        m = envelo.Envelo()
        m.json = d
        out.append(Row(f"m.json ({label})", small_goal[label], "m.json", "loads(b)",
                       dict(m=m, b=orjson.dumps(d), loads=orjson.loads)))
    for label, d in docs.items():
        m = envelo.Envelo()
        out.append(Row(f"m.msgpack = d ({label})", 1.05, "m.msgpack = d", "dumps(d)",
                       dict(m=m, d=d, dumps=msgpack.dumps)))
    for label, d in docs.items():
        m = envelo.Envelo()
        m.msgpack = d
        out.append(Row(f"m.msgpack ({label})", 1.05, "m.msgpack", "loads(b)",
                       dict(m=m, b=msgpack.dumps(d), loads=msgpack.loads)))

    blob = os.urandom(1 << 20)
    m = envelo.Envelo()
    out.append(Row("m.body = blob (1 MiB)", 1.02, "m.body = blob", "bytearray(blob)",
                   dict(m=m, blob=blob, bytearray=bytearray)))
    m = envelo.Envelo()
    m.body = blob
    out.append(Row("m.body (1 MiB)", 1.02, "m.body", "bytes(ba)", dict(m=m, ba=bytearray(blob), bytes=bytes)))
    # Reads without a copy, against the copy that reading m.body makes.
    out.append(Row("memoryview(m) (1 MiB)", 0.05, "memoryview(m)", "bytes(ba)",
                   dict(m=m, ba=bytearray(blob), bytes=bytes, memoryview=memoryview)))
    out.append(Row("m.body_size (1 MiB)", 0.05, "m.body_size", "bytes(ba)",
                   dict(m=m, ba=bytearray(blob), bytes=bytes)))

    m, a = envelo.Envelo(), anchor.Message()
    m.cos = a.cos = 2
    m.dest = envelo.Destination("orders/new")
    a.dest = anchor.Destination("orders/new")
    out.append(Row("m.cos read", 1.15, "m.cos", "a.cos", dict(m=m, a=a)))
    # A header read against the cheapest attribute Python has beside a slot.
    out.append(Row("m.cos read, against a Python @property", 2.0, "m.cos", "p.cos", dict(m=m, p=PropertyAnchor())))
    out.append(Row("m.dest read", 1.15, "m.dest", "a.dest", dict(m=m, a=a)))
    out.append(Row("m.dest = Destination(...)", 1.10, "m.dest = Destination('orders/new')",
                   "a.dest = ADestination('orders/new')",
                   dict(m=m, a=a, Destination=envelo.Destination, ADestination=anchor.Destination)))
    out.append(Row("Envelo()", 1.10, "Envelo()", "Message()", dict(Envelo=envelo.Envelo, Message=anchor.Message)))
    # Headers given as keywords, against setting them one by one.
    out.append(Row("Envelo(cos=2)", 1.20, "Envelo(cos=2)", "m = Envelo(); m.cos = 2", dict(Envelo=envelo.Envelo)))

    d100 = document(entries=100, seed=3)
    packed = msgpack.dumps(d100)
    out.append(Row("dict -> map, 100 entries", 1.0, "dict2container(d)", "dumps(d)",
                   dict(d=d100, dict2container=native.dict2container, dumps=msgpack.dumps)))
    m = native.encoded_map_message(native.dict2container(d100))
    out.append(Row("map -> dict (to_dict), 100 fields", 1.0, "m.to_dict()", "loads(b)",
                   dict(m=m, b=packed, loads=msgpack.loads)))

    for label, d in docs.items():
        m = envelo.Envelo()
        out.append(Row(f"from_dict bytes/json ({label})", 1.05, "m.from_dict(d, 'bytes/json')", "dumps(d)",
                       dict(m=m, d=d, dumps=orjson.dumps)))
    for label, d in docs.items():
        m = envelo.Envelo()
        m.from_dict(d, "bytes/json")
        out.append(Row(f"to_dict bytes/json ({label})", 1.05, "m.to_dict()", "loads(b)",
                       dict(m=m, b=orjson.dumps(d), loads=orjson.loads)))

    # Under load: each call's wall-clock time while two other threads of this
    # process count in pure Python, so a call that gives up the interpreter
    # lock waits for a busy thread to hand it back.
    for label, d in docs.items():
        m = envelo.Envelo()
        out.append(Row(f"from_dict bytes/json ({label}), 2 busy threads", 1.3 if label == "1 KB" else 1.5,
                       "m.from_dict(d, 'bytes/json')", "dumps(d)",
                       dict(m=m, d=d, dumps=orjson.dumps), busy_threads=2))
    for label, d in docs.items():
        m = envelo.Envelo()
        m.from_dict(d, "bytes/json")
        out.append(Row(f"to_dict bytes/json ({label}), 2 busy threads", 1.3 if label == "1 KB" else 1.5,
                       "m.to_dict()", "loads(b)",
                       dict(m=m, b=orjson.dumps(d), loads=orjson.loads), busy_threads=2))

    # User properties new to the message, against packing the same names and
    # values: both linear in the number of names, so the ratio stays flat.
    for exponent in (3, 4, 5):
        props = {f"prop_{i}": i for i in range(10**exponent)}
        out.append(Row(f"update_user_properties, 10^{exponent} new names", UPDATE_GOAL,
                       "Envelo().update_user_properties(p)", "dumps(p)",
                       dict(Envelo=envelo.Envelo, p=props, dumps=msgpack.dumps)))

    reused, fresh = envelo.Envelo(), envelo.Envelo()
    small = {"id": 1}
    for _ in range(BODY_SETS):
        reused.json = small
    fresh.json = small
    out.append(Row("content_type after 10^5 body sets", 1.05, "reused.content_type", "fresh.content_type",
                   dict(reused=reused, fresh=fresh)))
    return out


# ---- timing ----


def calibrate(timers):
    """Loop count that makes the slowest side take about ROUND_SECONDS."""
    n = 1
    while True:
        slowest = max(t.timeit(n) for t in timers)
        if slowest >= ROUND_SECONDS / 4 or n >= 10**7:
            return max(1, int(n * ROUND_SECONDS / max(slowest, 1e-9)))
        n *= 4


class BusyThreads:
    """count threads running a pure-Python counting loop while in use."""

    def __init__(self, count):
        self.count, self.stop, self.threads = count, False, []

    def spin(self):
        n = 0
        while not self.stop:
            n += 1

    def __enter__(self):
        self.threads = [threading.Thread(target=self.spin, daemon=True) for _ in range(self.count)]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        for t in self.threads:
            t.join()


def measure(row, rounds):
    with BusyThreads(row.busy_threads):
        return measure_rounds(row, rounds)


def measure_rounds(row, rounds):
    clock = time.perf_counter if row.busy_threads else CLOCK
    a = timeit.Timer(row.envelo, timer=clock, globals=row.names)
    b = timeit.Timer(row.anchor, timer=clock, globals=row.names)
    n = calibrate([a, b])
    times_a, times_b, ratios = [], [], []
    for _ in range(rounds):
        ta = a.timeit(n) / n
        tb = b.timeit(n) / n
        times_a.append(ta)
        times_b.append(tb)
        ratios.append(ta / tb)
    result = dict(name=row.name, goal=row.goal, envelo=statistics.median(times_a),
                  anchor=statistics.median(times_b), ratio=statistics.median(ratios), loops=n, rounds=rounds)
    if row.busy_threads:
        # The longest a single call took beside the busy threads: the wait
        # for the interpreter lock (or the message) a caller may meet.
        single = timeit.Timer(row.envelo, timer=clock, globals=row.names)
        result["worst"] = max(single.timeit(1) for _ in range(WORST_CALLS))
    return result


MEMORY_PROBE = """
import gc, os, sys
sys.path[:0] = {path!r}
import {module} as mod
make = mod.{cls}
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
keep = [None] * {count}
warm = [make() for _ in range(1000)]
del warm
gc.collect()
gc.disable()
before = rss()
for i in range({count}):
    keep[i] = make()
print((rss() - before) / {count})
"""


def bytes_per_object(module, cls):
    """RSS growth per object over MESSAGES objects kept alive, in a fresh interpreter."""
    code = MEMORY_PROBE.format(path=sys.path, module=module, cls=cls, count=MESSAGES)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


# ---- output ----


def fmt_time(seconds):
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def print_table(results, memory, before):
    width = max(len(r["name"]) for r in results) + 2
    head = f"{'operation':<{width}}{'envelo':>11}{'anchor':>11}{'ratio':>8}{'goal':>9}"
    if before:
        head += f"{'before':>9}"
    print(head)
    print("-" * (len(head) + 4))
    for r in results:
        line = f"{r['name']:<{width}}{fmt_time(r['envelo']):>11}{fmt_time(r['anchor']):>11}{r['ratio']:8.2f}"
        line += f"{'<= ' + format(r['goal'], '.2f'):>9}"
        if before:
            old = before.get(r["name"])
            line += f"{old['ratio']:9.2f}" if old else f"{'':>9}"
        if r["ratio"] > r["goal"]:
            line += "  MISS"
        if "worst" in r:
            line += f"  (worst call {fmt_time(r['worst']).strip()})"
        print(line)
    line = (f"{'memory per empty message':<{width}}{memory['envelo']:8.0f} B {memory['anchor']:8.0f} B"
            f"{'':>8}{'<= ' + str(MEMORY_GOAL) + ' B':>9}")
    if before and "memory per empty message" in before:
        line += f"{before['memory per empty message']['envelo']:7.0f} B"
    if memory["envelo"] > MEMORY_GOAL:
        line += "  MISS"
    print(line)
    print(f"({ROUNDS} rounds per row; ratio = median of per-round envelo/anchor; memory: RSS growth per object "
          f"over {MESSAGES} objects, anchor = a class of the same shape)")


def draw(results, memory, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r["name"] for r in results]
    ratios = [r["ratio"] for r in results]
    goals = [r["goal"] for r in results]
    colours = ["tab:green" if r <= g else "tab:red" for r, g in zip(ratios, goals)]
    fig, (ax, mem) = plt.subplots(1, 2, figsize=(12, 0.36 * len(results) + 2),
                                  gridspec_kw=dict(width_ratios=[4, 1]))
    y = range(len(results))
    ax.barh(y, ratios, color=colours)
    ax.scatter(goals, y, marker="|", s=300, color="black", label="goal", zorder=3)
    ax.axvline(1.0, color="grey", linewidth=0.8)
    ax.set_xscale("log")
    ax.set_yticks(list(y), names)
    ax.invert_yaxis()
    ax.set_xlabel("envelo / anchor (median of per-round ratios, log scale)")
    for i, r in enumerate(ratios):
        ax.text(r, i, f" {r:.2f}", va="center", fontsize=8)
    ax.legend(loc="lower right")
    mem.bar(["envelo", "anchor"], [memory["envelo"], memory["anchor"]],
            color=["tab:green" if memory["envelo"] <= MEMORY_GOAL else "tab:red", "tab:grey"])
    mem.axhline(MEMORY_GOAL, color="black", linestyle="--", label=f"goal {MEMORY_GOAL} B")
    mem.set_title("bytes per empty message", fontsize=10)
    mem.legend(loc="upper right", fontsize=8)
    fig.suptitle(f"envelo vs anchors ({datetime.date.today()})")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--compare", type=pathlib.Path, help="an earlier JSON result to show beside this run")
    parser.add_argument("--only", help="run only the rows whose name contains this text")
    parser.add_argument("--rounds", type=int, default=ROUNDS)
    parser.add_argument("--out", type=pathlib.Path, default=RESULTS / "latest.json",
                        help="where to write the JSON (the PNG goes beside it)")
    parser.add_argument("--no-plot", action="store_true")
    args = parser.parse_args()

    results = []
    for row in rows():
        if args.only and args.only not in row.name:
            continue
        results.append(measure(row, args.rounds))
        print(f"  measured {row.name}", file=sys.stderr, flush=True)
    memory = dict(envelo=bytes_per_object("envelo", "Envelo"),
                  anchor=bytes_per_object("_envelo_bench_anchor", "Message"))

    before = None
    if args.compare and args.compare.exists():
        old = json.loads(args.compare.read_text())
        before = {r["name"]: r for r in old["rows"]}
        before["memory per empty message"] = old["memory"]
    print_table(results, memory, before)

    report = dict(
        when=datetime.datetime.now().isoformat(timespec="seconds"),
        python=sys.version.split()[0],
        machine=f"{platform.machine()}, {os.cpu_count()} cores",
        rounds=args.rounds,
        rows=results,
        memory=dict(memory, goal=MEMORY_GOAL, messages=MESSAGES),
    )
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(json.dumps(report, indent=1) + "\n")
    if not args.no_plot:
        draw(results, memory, args.out.with_suffix(".png"))
    print(f"written: {args.out}" + ("" if args.no_plot else f", {args.out.with_suffix('.png')}"))


if __name__ == "__main__":
    main()
