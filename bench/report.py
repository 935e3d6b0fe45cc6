"""The bench's report: medians over rounds, ratios to the best peer and to no proxy, as markdown."""

import statistics

from workloads import CLIENTS

# (row, figure, what, unit, higher is better)
LINES = [
    ("http_ip", "value", f"HTTP forward, {CLIENTS} keep-alive clients, literal IP", "req/s", True),
    ("http_ip", "p50_ms", "- p50 latency", "ms", False),
    ("http_ip", "p99_ms", "- p99 latency", "ms", False),
    ("http_ip", "cpu_us_per_req", "- proxy CPU per request", "µs", False),
    ("http_name", "value", "HTTP forward by host name (a DNS query per request for us)", "req/s", True),
    ("http_name", "p50_ms", "- p50 latency", "ms", False),
    ("http_name", "p99_ms", "- p99 latency", "ms", False),
    ("http_name", "cpu_us_per_req", "- proxy CPU per request", "µs", False),
    ("connect_bulk", "value", "CONNECT bulk, one tunnel", "MB/s", True),
    ("connect_bulk", "cpu_s_per_gb", "- proxy CPU per GB", "s", False),
    ("socks_bulk", "value", "SOCKS5 bulk, one tunnel", "MB/s", True),
    ("socks_bulk", "cpu_s_per_gb", "- proxy CPU per GB", "s", False),
    ("connect_rate", "value", "new CONNECT tunnels per second (one request each)", "/s", True),
    ("connect_rate", "p99_ms", "- p99 tunnel time", "ms", False),
    ("connect_rate", "cpu_us_per_conn", "- proxy CPU per tunnel", "µs", False),
    ("socks_rate", "value", "new SOCKS5 tunnels per second (one request each)", "/s", True),
    ("socks_rate", "p99_ms", "- p99 tunnel time", "ms", False),
    ("socks_rate", "cpu_us_per_conn", "- proxy CPU per tunnel", "µs", False),
    ("idle_connect", "open", "idle CONNECT tunnels held at once", "", True),
    ("idle_connect", "kib_per_tunnel", "- memory per idle tunnel", "KiB", False),
    ("idle_socks", "open", "idle SOCKS5 tunnels held at once", "", True),
    ("idle_socks", "kib_per_tunnel", "- memory per idle tunnel", "KiB", False),
]

DETAIL_FIGURES = [("value", "main"), ("p50_ms", "p50 ms"), ("p99_ms", "p99 ms"), ("cpu_us_per_req", "CPU µs/req"),
                  ("cpu_s_per_gb", "CPU s/GB"), ("cpu_us_per_conn", "CPU µs/tunnel"),
                  ("kib_per_tunnel", "KiB/tunnel"), ("errors", "errors")]

ERROR_KINDS_NOTE = ("Errors by kind over all rounds (for wrk, \"read\" is mostly a proxy closing the connection "
                    "after a response; it is not counted as an error): ")


def median_of(runs, figure):
    values = [r[figure] for r in runs if r.get(figure) is not None]
    return statistics.median(values) if values else None


def fmt(value):
    if value is None:
        return "-"
    if abs(value) >= 100 or float(value).is_integer():
        return f"{value:,.0f}"
    if abs(value) >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def ratio(a, b):
    return f"{a / b:.2f}x" if a is not None and b else "-"


class Report:
    def __init__(self, peers, rows):
        self.peers = peers
        self.rows = rows
        self.results = {row.key: {p.name: [] for p in peers} for row in rows}
        self.failures = {}  # peer name -> text
        self.row_failures = []  # texts

    def add(self, row_key, peer_name, figures):
        self.results[row_key][peer_name].append(figures)

    def medians(self, row_key, figure):
        if row_key not in self.results:
            return {}
        return {name: m for name, runs in self.results[row_key].items()
                if (m := median_of(runs, figure)) is not None}

    def summary(self):
        ours = [p for p in self.peers if p.kind == "ours"]
        others = [p for p in self.peers if p.kind == "peer"]
        head = ["work", "unit"] + [p.name for p in ours] + ["best peer", "no proxy"]
        for p in ours:
            head += [f"{p.name} ÷ best peer", f"{p.name} ÷ no proxy"]
        if len(ours) > 1:
            head += [f"{ours[-1].name} ÷ {ours[0].name}"]
        lines = [table_row(head), table_row(["---"] * len(head))]
        for row_key, figure, what, unit, higher in LINES:
            medians = self.medians(row_key, figure)
            if not medians:
                continue
            peer_values = {p.name: medians[p.name] for p in others if p.name in medians}
            best_name = (max if higher else min)(peer_values, key=peer_values.get) if peer_values else None
            best = peer_values.get(best_name)
            none = medians.get("no proxy")
            cells = [what, f"{unit} {'↑' if higher else '↓'}".strip()]
            cells += [fmt(medians.get(p.name)) for p in ours]
            cells += [f"{best_name} {fmt(best)}" if best_name else "-", fmt(none)]
            for p in ours:
                cells += [ratio(medians.get(p.name), best), ratio(medians.get(p.name), none)]
            if len(ours) > 1:
                cells.append(ratio(medians.get(ours[-1].name), medians.get(ours[0].name)))
            lines.append(table_row(cells))
        return "\n".join(lines)

    def details(self):
        out = []
        for row in self.rows:
            runs_by_peer = {name: runs for name, runs in self.results[row.key].items() if runs}
            if not runs_by_peer:
                continue
            figures = [(f, label) for f, label in DETAIL_FIGURES
                       if any(r.get(f) is not None for runs in runs_by_peer.values() for r in runs)]
            head = ["peer"] + [label for _, label in figures] + ["main figure per round"]
            out += [f"### {row.title}", "", table_row(head), table_row(["---"] * len(head))]
            for name, runs in runs_by_peer.items():
                cells = [name] + [fmt(median_of(runs, f)) for f, _ in figures]
                cells.append(", ".join(fmt(r.get("value")) for r in runs))
                out.append(table_row(cells))
            kinds = {}
            for name, runs in runs_by_peer.items():
                for r in runs:
                    for kind, count in (r.get("error_kinds") or {}).items():
                        kinds.setdefault(name, {}).setdefault(kind, 0)
                        kinds[name][kind] += count
            if kinds:
                out += ["", ERROR_KINDS_NOTE + "; ".join(
                    f"{name}: " + ", ".join(f"{k} {v}" for k, v in sorted(by.items())) for name, by in kinds.items())]
            out.append("")
        return "\n".join(out)

    def markdown(self, header):
        parts = [header, "## Summary (medians over rounds)", "",
                 "↑: more is better, ↓: less is better. \"best peer\" is the best of the general-purpose proxies; "
                 "ratios are ours divided by it (and by no proxy).", "", self.summary(), "",
                 "## Every figure (medians; the last column shows the spread over rounds)", "", self.details()]
        if self.failures or self.row_failures:
            parts += ["## What did not run", ""]
            parts += [f"- {name}: {text}" for name, text in self.failures.items()]
            parts += [f"- {text}" for text in self.row_failures]
            parts.append("")
        return "\n".join(parts)


def table_row(cells):
    return "| " + " | ".join(str(c).replace("|", "\\|") for c in cells) + " |"
