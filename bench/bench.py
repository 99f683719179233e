#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs the benchmarks and prints the six figures, each against a floor measured in the same run.

Runs inside `tests/support/isolated --keyring --display` (private X display, session bus and
unlocked keyring; bench/run does that). Starts the local provider on the build's issuer port,
then measures:

  1. start to first frame, with and without a stored session, against bench_minimal_window; and
     that window drawing the app's first frame as plain QML (bench_picture_dump), to tell what
     the picture alone takes from what the app's own work adds
  2. resident memory (RSS, PSS) of the idle app showing the session card, against the same window
  3. sign-in overhead: callback URL in the app to session published, against curl doing the same
     token and userinfo requests
  4. the longest main-thread gaps during sign-in, refresh, global sign-out (with the token
     revocation beside it) and probe, as measured,
     and during a sign-in, refresh and global sign-out with the keyring's daemon stopped
  5. TCP connections and TLS handshakes each operation makes to the provider
  6. the probe's reported latency against the provider's handling time plus a loopback round trip
  7. the longest main-thread gap while a 4 MB userinfo document arrives and the screen shows it
  8. the secret store's calls against each Secret Service the store is tested against
     (gnome-keyring, KWallet, KeePassXC with its confirmations off), each in a session of its own
     (`isolated --keyring=KIND`): save, save over the stored item, load, and the first load of a
     new process, as the app's start does it

Prints nothing it cannot measure as a number: a failed step ends the run with status 1.
"""

import argparse
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path
from urllib.parse import urlsplit

FRAME_BUDGET_MS = 1000 / 60
START_GOAL = 1.25


def fail(message):
    print(f"bench: {message}", file=sys.stderr)
    sys.exit(1)


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def median(values):
    return statistics.median(values) if values else float("nan")


# --- the machine ------------------------------------------------------------------------------

def machine():
    cpu = platform.processor() or "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    mem_kb = 0
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            mem_kb = int(line.split()[1])
    qt = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"], capture_output=True, text=True).stdout
    rendering = ", ".join(f"{k}={os.environ[k]}" for k in ("QSG_RENDER_LOOP", "QT_QUICK_BACKEND") if os.environ.get(k))
    return (f"{os.cpu_count()} CPUs ({cpu}), {mem_kb / 1024 / 1024:.1f} GiB RAM, Qt {qt or '?'}, "
            f"Xvfb, {rendering or 'Qt Quick on OpenGL (Mesa llvmpipe, a software rasterizer), default render loop'}")


# --- the provider -----------------------------------------------------------------------------

def node_program(source):
    """The Node.js that scripts/node runs, by its own path: timed starts of the browser stand-in
    then count no shell in front of it."""
    found = subprocess.run([str(source / "scripts/node"), "--which"], capture_output=True, text=True)
    if found.returncode != 0:
        fail(found.stderr.strip())
    return found.stdout.strip()


class Provider:
    def __init__(self, source, issuer, app_id, state):
        self.source, self.issuer, self.app_id, self.state = source, issuer, app_id, state
        self.process = None

    def start(self):
        env = dict(os.environ, TARVOID_STATE_DIR=str(self.state))
        subprocess.run([str(self.source / "scripts/local-ca")], env=env, check=True, stdout=subprocess.DEVNULL)
        port = urlsplit(self.issuer).port
        args = [node_program(self.source), str(self.source / "provider/server.mjs"), "--port", str(port), "--issuer", self.issuer,
                "--app-id", self.app_id, "--tls-dir", str(self.state / "tls"), "--headless-login", "--test-endpoints"]
        deadline = time.monotonic() + 30
        while True:
            self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = self.process.stdout.readline().strip()
            if line == f"tarvoid-provider ready {self.issuer}":
                return
            err = self.process.stderr.read()
            self.process.wait()
            if "already in use" in err and time.monotonic() < deadline:
                time.sleep(0.5)  # another run (a test build) holds the port
                continue
            fail(f"the provider did not start: {err.strip()}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    @property
    def ca(self):
        return self.state / "ca/rootCA.pem"


# --- 1 and 2: start-up and memory -------------------------------------------------------------

def start_once(command):
    """Starts `command`, returns (ms from before the start to the first frame, extra words)."""
    t0 = now_ns()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline().split()
    try:
        process.wait(20)
    except subprocess.TimeoutExpired:
        process.kill()
        fail(f"{command[0]} did not end after its first frame")
    if len(line) < 2 or line[0] != "first-frame":
        fail(f"{command[0]} reported no first frame (exit {process.returncode})")
    return (int(line[1]) - t0) / 1e6, line[2:]


def store(build, action):
    result = subprocess.run([str(build / "bench/bench_app_start"), action], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"bench_app_start {action} failed: {result.stderr.strip()}")


def dump_picture(build, path):
    result = subprocess.run([str(build / "bench/bench_picture_dump"), str(path)], capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or not path.exists():
        fail(f"bench_picture_dump failed ({result.returncode}): {result.stderr.strip()}")


def measure_starts(build, runs, state, warm=True):
    minimal = [str(build / "bench/bench_minimal_window"), "--exit-at-first-frame"]
    app = [str(build / "bench/bench_app_start"), "--exit-at-first-frame"]
    # The app's first frame of each kind as plain QML texts and rectangles, drawn by the floor:
    # what Qt takes for the picture alone.
    pictures = {"picture_session": state / "picture-session.qml", "picture_empty": state / "picture-empty.qml"}
    store(build, "--store-session")
    dump_picture(build, pictures["picture_session"])
    store(build, "--clear-session")
    dump_picture(build, pictures["picture_empty"])
    figures = {"minimal": [], "app_session": [], "app_empty": [], "picture_session": [], "picture_empty": []}
    first = {}
    # Round 0 warms the page cache and fills the shader and QML disk caches, as a user's earlier
    # starts have (the app's own QML is compiled in; the floor's is cached on disk);
    # it is reported on its own line and left out of the medians. Without `warm` (--quick, which
    # only shows that every figure still comes out) the one round is both.
    for round_ in range(runs + 1 if warm else runs):
        samples = {}
        samples["minimal"], _ = start_once(minimal)
        store(build, "--store-session")
        samples["app_session"], extra = start_once(app)
        if extra != ["session=1"]:
            fail(f"the stored session was not on the first frame ({extra})")
        store(build, "--clear-session")
        samples["app_empty"], extra = start_once(app)
        if extra != ["session=0"]:
            fail(f"a session showed without one stored ({extra})")
        for key, path in pictures.items():
            samples[key], _ = start_once(minimal + ["--qml", str(path)])
        for key, value in samples.items():
            if round_ == 0:
                first[key] = value
            if round_ > 0 or not warm:
                figures[key].append(value)
    return figures, first


def smaps_rollup(pid):
    values = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "kB":
            values[parts[0].rstrip(":")] = int(parts[1])
    return values


def memory_once(command, settle_s):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = process.stdout.readline().split()
        if not line or line[0] != "first-frame":
            fail(f"{command[0]} reported no first frame")
        time.sleep(settle_s)  # the probe is answered, the screen is idle
        values = smaps_rollup(process.pid)
        return values["Rss"] / 1024, values["Pss"] / 1024
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def measure_memory(build, ca, runs, settle_s):
    store(build, "--store-session")
    minimal = [str(build / "bench/bench_minimal_window")]
    app = [str(build / "bench/bench_app_start"), "--ca", str(ca)]
    result = {"minimal": [], "app": []}
    for _ in range(runs):
        result["minimal"].append(memory_once(minimal, settle_s))
        result["app"].append(memory_once(app, settle_s))
    store(build, "--clear-session")
    return {key: (median([r for r, _ in values]), median([p for _, p in values])) for key, values in result.items()}


# --- 3 to 6: the flows ------------------------------------------------------------------------

def run_flows(build, source, ca, state, cycles, timeout=240):
    jar = state / "bench-cookies.json"
    jar.unlink(missing_ok=True)
    command = [str(build / "bench/bench_flows"), "--ca", str(ca), "--node", node_program(source),
               "--browse", str(source / "provider/tools/browse.mjs"), "--app", str(build / "TarvoIDDemo/TarvoIDDemo"),
               "--jar", str(jar), "--keyring-control", str(source / "tests/support/keyring-control"),
               "--cycles", str(cycles)]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        said = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else expired.stderr
        fail(f"bench_flows did not finish within {timeout} s; it said: {(said or '').strip()}")
    if result.returncode != 0:
        fail(f"bench_flows failed ({result.returncode}): {result.stderr.strip()}")
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- 8: the secret store against each service -------------------------------------------------

KEYRINGS = (("gnome", "gnome-keyring"), ("kwallet", "KWallet"), ("keepassxc", "KeePassXC"))


def in_keyring(source, kind, command):
    """Runs `command` in a session of its own with that Secret Service; its JSON lines."""
    result = subprocess.run([str(source / "tests/support/isolated"), f"--keyring={kind}", "--", *command],
                            capture_output=True, text=True, timeout=240)
    if result.returncode != 0:
        fail(f"bench_keychain_calls against {kind} failed ({result.returncode}): {result.stderr.strip()}")
    return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]


def measure_keyrings(build, source, cycles, firsts):
    calls = str(build / "bench/bench_keychain_calls")
    figures = {}
    for kind, _ in KEYRINGS:
        (medians,) = in_keyring(source, kind, [calls, "--cycles", str(cycles), "--json"])
        # A stored session, then each first load in a new process, as at the app's start.
        loads = in_keyring(source, kind, ["/bin/sh", "-c", f'"$0" --store && for i in $(seq {firsts}); do '
                                          '"$0" --first --json || exit 1; done', calls])
        if len(loads) != firsts or not all(load["found"] for load in loads):
            fail(f"the first loads against {kind} did not all find the stored session: {loads}")
        medians["firstLoad"] = median([load["firstLoad"] for load in loads])
        figures[kind] = medians
    return figures


# --- printing ---------------------------------------------------------------------------------

def verdict(value, goal):
    return "meets the goal" if value <= goal else "MISSES the goal"


def row(label, value, unit="ms", floor=None, goal=None):
    text = f"    {label:<44} {value:8.1f} {unit}"
    if floor:
        ratio = value / floor
        text += f"   {ratio:5.2f}x"
        if goal is not None:
            text += f"  (goal <= {goal}x: {verdict(ratio, goal)})"
    print(text)


def print_starts(figures, first, runs):
    print(f"1. Start to first frame (median of {runs} starts, Xvfb; caches filled by an earlier start)")
    floor = median(figures["minimal"])
    row("floor: minimal Qt Quick window", floor)
    row("app with a stored session (session card)", median(figures["app_session"]), floor=floor, goal=START_GOAL)
    row("app without a stored session", median(figures["app_empty"]), floor=floor, goal=START_GOAL)
    print("    the floor drawing the app's first frame as plain QML (its texts and rectangles, nothing of the app's own):")
    row("  session card's picture", median(figures["picture_session"]), floor=floor)
    row("  sign-in card's picture", median(figures["picture_empty"]), floor=floor)
    print(f"    first start of the run (empty caches): minimal {first['minimal']:.1f} ms, "
          f"app with session {first['app_session']:.1f} ms, without {first['app_empty']:.1f} ms")
    spread = {k: (min(v), max(v)) for k, v in figures.items()}
    print("    range: " + ", ".join(f"{k} {lo:.1f}-{hi:.1f} ms" for k, (lo, hi) in spread.items()))


def print_memory(memory, runs, settle_s):
    print(f"2. Resident memory of the idle window (median of {runs}, read {settle_s:g} s after the first frame)")
    (floor_rss, floor_pss), (rss, pss) = memory["minimal"], memory["app"]
    row("floor: minimal window RSS", floor_rss, "MiB")
    row("floor: minimal window PSS", floor_pss, "MiB")
    row("app showing the session card, RSS", rss, "MiB", floor=floor_rss, goal=1.3)
    row("app showing the session card, PSS", pss, "MiB", floor=floor_pss, goal=1.3)


def print_sign_in(flows):
    cycles = flows["cycles"]
    print(f"3. Sign-in overhead: callback URL in the app to session published (median of {len(cycles)})")
    totals = [c["signIn"]["callbackToPublishedMs"] for c in cycles]
    saves = [c["signIn"]["saveMs"] for c in cycles]
    floors = [sum(t["time_total"] * 1000 for t in c["curl"]["transfers"]) for c in cycles]
    floor = median(floors)
    row("floor: curl, token + userinfo on one connection", floor)
    row("app, callback to session published", median(totals), floor=floor, goal=1.2)
    row("  of which the secret store's save (store thread)", median(saves))
    row("app, less the secret store's save", median([t - s for t, s in zip(totals, saves)]), floor=floor, goal=1.2)
    row("app, callback to the screen showing the session", median([c["signIn"]["callbackToScreenMs"] for c in cycles]),
        floor=floor)
    # Where the time goes, step by step.
    steps = {}
    for c in cycles:
        for p in c["signIn"]["phases"]:
            steps.setdefault(p["step"], []).append(p["ms"])
    for name, values in steps.items():
        row(f"  step: {name}", median(values))
    for i, name in enumerate(["token", "userinfo"]):
        row(f"  curl {name}: total", median([c["curl"]["transfers"][i]["time_total"] * 1000 for c in cycles]))
        row(f"  curl {name}: connect + TLS", median([c["curl"]["transfers"][i]["time_appconnect"] * 1000 for c in cycles]))
    handling = {}
    for c in cycles:
        for r in c["signIn"]["provider"]:
            handling.setdefault(f"{r['method']} {r['path']}", []).append(r["ms"])
    for name, values in handling.items():
        row(f"  provider's own handling of {name}", median(values))


def print_stalls(flows):
    cycles = flows["cycles"]
    print(f"4. Longest main-thread gap, as measured (1 ms timer; {len(cycles)} cycles; frame = {FRAME_BUDGET_MS:.1f} ms)")
    for key, label in [("signIn", "sign-in"), ("refresh", "refresh"), ("signOut", "global sign-out"),
                       ("probe", "probe")]:
        gaps = [c[key]["stalls"]["longestGapMs"] for c in cycles]
        worst = max(cycles, key=lambda c: c[key]["stalls"]["longestGapMs"])[key]["stalls"]
        overlaps = f" (meanwhile: {worst['longestGapOverlaps']})" if worst["longestGapOverlaps"] else ""
        # The first cycle is the first time the process does this: what a person meets once.
        print(f"    {label:<16} worst cycle {max(gaps):6.1f} ms{overlaps}, first cycle {gaps[0]:6.1f} ms, "
              f"median of the cycles {median(gaps):5.1f} ms: "
              f"{verdict(max(gaps), FRAME_BUDGET_MS)}")
    after = [c["signOut"]["revocationAfterMs"] for c in cycles]
    print(f"    (the global sign-out's gaps include its token revocation's, which ended a median "
          f"{median(after):.1f} ms, at most {max(after):.1f} ms, after the sign-out)")
    own = [c["signOut"]["revocationStalls"]["longestGapMs"] for c in cycles if "revocationStalls" in c["signOut"]]
    if own:
        print(f"    {'while its revocation requests ran':<34} worst cycle {max(own):6.1f} ms, first cycle {own[0]:6.1f} ms, "
              f"median {median(own):5.1f} ms: {verdict(max(own), FRAME_BUDGET_MS)}")
    stopped = flows["keyringStopped"]
    print("    with the keyring's daemon stopped (SIGSTOP), each store call waiting out its bound:")
    for key, label in [("signIn", "sign-in"), ("refresh", "refresh"), ("signOut", "global sign-out")]:
        stalls = stopped[key]["stalls"]
        overlaps = f" (meanwhile: {stalls['longestGapOverlaps']})" if stalls["longestGapOverlaps"] else ""
        print(f"    {label:<16} took {stopped[key]['totalMs'] / 1000:4.1f} s, longest gap {stalls['longestGapMs']:6.1f} ms"
              f"{overlaps}: {verdict(stalls['longestGapMs'], FRAME_BUDGET_MS)}")
    marks = {}
    for c in cycles:
        for key in ("signIn", "refresh", "signOut"):
            for m in c[key]["stalls"]["marks"]:
                marks.setdefault(m["kind"], []).append(m["ms"])
    for kind, values in sorted(marks.items()):
        where = "on the store's thread" if kind.startswith("keychain") else "the benchmark's stand-in, on the main thread"
        print(f"    {kind:<28} median {median(values):6.1f} ms, max {max(values):6.1f} ms ({where})")
    start = flows["start"]["stalls"]
    print(f"    (start, screen load to probe answered: longest gap {start['longestGapMs']:.1f} ms)")


def print_connections(flows):
    cycles = flows["cycles"]
    print("5. Connections to the provider (TCP / TLS handshakes / TLS resumed / requests; floor: 1 connection)")

    def counts(s):
        return f"{s['tcpConnections']} / {s['tlsHandshakes']} / {s['tlsResumed']} / {s['requests']}"

    print(f"    {'start (first probe)':<32} {counts(flows['start']['connections'])}")
    for key, label in [("probe", "probe after a sign-out"), ("probeOpen", "probe again at once"),
                       ("signIn", "sign-in (after the browser)"), ("refresh", "refresh"),
                       ("signOut", "global sign-out (app's own)")]:
        seen = {}
        for c in cycles:
            seen[counts(c[key]["connections"])] = seen.get(counts(c[key]["connections"]), 0) + 1
        ordered = sorted(seen.items(), key=lambda item: -item[1])
        text = ordered[0][0] + ("" if len(ordered) == 1 else
                                f" in {ordered[0][1]} of {len(cycles)} cycles; " +
                                ", ".join(f"{k} in {n}" for k, n in ordered[1:]))
        print(f"    {label:<32} {text}")


def print_probe(flows):
    cycles = flows["cycles"]
    rtt = median(flows["tcpConnectMs"])
    print(f"6. Probe latency against the provider's handling time + loopback round trip ({rtt:.3f} ms)")

    def error(probe):
        handling = [r["ms"] for r in probe["provider"] if r["path"] == "/.well-known/openid-configuration"]
        expected = handling[0] + rtt
        return probe["reportedMs"], expected, probe["requests"][0]["ms"]

    start = error(flows["start"])
    print(f"    first probe at start: reported {start[0]} ms, handling + RTT {start[1]:.2f} ms, "
          f"request in Qt {start[2]:.2f} ms: error {start[0] - start[1]:+.2f} ms (a new connection)")
    for key, label in [("probeOpen", "probe on an open connection"), ("probe", "probe after the browser")]:
        warm = [error(c[key]) for c in cycles]
        errors = [r - e for r, e, _ in warm]
        print(f"    {label} (median of {len(warm)}): reported {median([r for r, _, _ in warm])} ms, "
              f"handling + RTT {median([e for _, e, _ in warm]):.2f} ms, request in Qt {median([q for _, _, q in warm]):.2f} ms: "
              f"error {median(errors):+.2f} ms (range {min(errors):+.2f} to {max(errors):+.2f})")


def print_large_document(flows):
    large = flows["largeDocument"]
    stalls = large["stalls"]
    print(f"7. A 4 MB userinfo document ({large['userInfoJSONLength'] / 1e6:.1f} M characters as shown): "
          f"the callback to the screen's first frame with it (all the rows in view) and its summary (one sign-in)")
    overlaps = f" (meanwhile: {stalls['longestGapOverlaps']})" if stalls["longestGapOverlaps"] else ""
    print(f"    longest main-thread gap, as measured  {stalls['longestGapMs']:8.1f} ms{overlaps}: "
          f"{verdict(stalls['longestGapMs'], FRAME_BUDGET_MS)} (goal < 1 frame)")
    for p in large["phases"]:
        row(f"  step: {p['step']}", p["ms"])
    row("  session published to the first frame with it", large["publishedToDrawnMs"])
    row("  … and to the first frame with its summary", large["publishedToSummaryDrawnMs"])
    over = ", ".join(f"{g['ms']:.0f}" for g in stalls["gapsOverAFrame"])
    print(f"    gaps over a frame (ms): {over or 'none'}")


def print_keyrings(keyrings, cycles, firsts):
    print(f"8. Secret store calls by service (medians of {cycles} cycles; first load: {firsts} new processes)")
    print(f"    {'':<36}" + "".join(f"{label:>16}" for _, label in KEYRINGS))
    for key, label in (("save", "save (nothing stored)"), ("replacingSave", "save (over the stored item)"),
                       ("load", "load (one item)"), ("emptyLoad", "load (nothing stored)"),
                       ("firstLoad", "first load in a new process")):
        print(f"    {label:<36}" + "".join(f"{keyrings[kind][key]:13.1f} ms" for kind, _ in KEYRINGS))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--state", required=True, type=Path)
    parser.add_argument("--quick", action="store_true", help="one run of everything, to see it still works")
    parser.add_argument("--starts", type=int, default=15)
    parser.add_argument("--cycles", type=int, default=10)
    args = parser.parse_args()

    starts = 1 if args.quick else args.starts
    memory_runs = 1 if args.quick else 3
    settle_s = 0.5 if args.quick else 3.0
    cycles = 1 if args.quick else args.cycles

    provider = Provider(args.source, args.issuer, args.app_id, args.state)
    provider.start()
    try:
        print(f"machine: {machine()}")
        figures, first = measure_starts(args.build, starts, args.state, warm=not args.quick)
        memory = measure_memory(args.build, provider.ca, memory_runs, settle_s)
        # --quick ends a hung flow well within bench_quick's CTest time-out, so that it says where.
        flows = run_flows(args.build, args.source, provider.ca, args.state, cycles, timeout=100 if args.quick else 240)
    finally:
        provider.stop()
    keyring_cycles = 1 if args.quick else 5 * args.cycles
    firsts = 1 if args.quick else args.starts
    keyrings = measure_keyrings(args.build, args.source, keyring_cycles, firsts)

    print_starts(figures, first, starts)
    print_memory(memory, memory_runs, settle_s)
    print_sign_in(flows)
    print_stalls(flows)
    print_connections(flows)
    print_probe(flows)
    print_large_document(flows)
    print_keyrings(keyrings, keyring_cycles, firsts)
    if os.environ.get("TARVOID_BENCH_RAW"):
        Path(os.environ["TARVOID_BENCH_RAW"]).write_text(
            json.dumps({"starts": figures, "memory": memory, "flows": flows, "keyrings": keyrings}))


if __name__ == "__main__":
    main()
