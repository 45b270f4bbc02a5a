#!/usr/bin/env python3
"""The shipped Grafana dashboard, without Grafana.

The JSON has a data source variable and an instance variable that uses it;
every panel has a title, a description and a unit, and asks the data
source variable; every query selects job "stcpbx" and $instance, and each
range in it is $__rate_interval. Then every query, with $__rate_interval
as 1m and $instance as ".*", is one that dashboard_test.yml evaluates, and
promtool runs those evaluations.

Usage: dashboard_test.py DASHBOARD TESTS   (exit 77: promtool is missing)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

PROMTOOL = "/usr/bin/promtool"


def panels(dashboard):
    for p in dashboard.get("panels", []):
        yield p
        yield from p.get("panels", [])  # a collapsed row holds its own


def problems(dashboard):
    bad = []
    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    source = variables.get("datasource", {})
    if source.get("type") != "datasource" or source.get("query") != "prometheus":
        bad.append("no Prometheus data source variable named datasource")
    instance = variables.get("instance", {})
    if instance.get("type") != "query" or instance.get("datasource", {}).get("uid") != "${datasource}":
        bad.append("no instance variable queried from ${datasource}")
    exprs = []
    for p in panels(dashboard):
        if p.get("type") == "row":
            if not p.get("title"):
                bad.append(f"row {p.get('id')}: no title")
            continue
        name = p.get("title") or f"panel {p.get('id')}"
        if not p.get("title"):
            bad.append(f"{name}: no title")
        if not p.get("description"):
            bad.append(f"{name}: no description")
        if not p.get("fieldConfig", {}).get("defaults", {}).get("unit"):
            bad.append(f"{name}: no unit")
        if p.get("datasource", {}).get("uid") != "${datasource}":
            bad.append(f"{name}: data source is not ${{datasource}}")
        targets = p.get("targets", [])
        if not targets:
            bad.append(f"{name}: no query")
        for t in targets:
            expr = t.get("expr", "")
            if t.get("datasource", {}).get("uid") != "${datasource}":
                bad.append(f"{name}: a query's data source is not ${{datasource}}")
            for selector in re.findall(r"\{[^}]*\}", expr):
                if selector.startswith("{{"):
                    continue
                if 'job="stcpbx"' not in selector or 'instance=~"$instance"' not in selector:
                    bad.append(f"{name}: selector {selector} lacks job or $instance")
            for window in re.findall(r"\[([^\]]*)\]", expr):
                if window != "$__rate_interval":
                    bad.append(f"{name}: range [{window}] is not [$__rate_interval]")
            exprs.append((name, expr))
    return bad, exprs


def tested_exprs(tests_text):
    out = set()
    for line in tests_text.splitlines():
        m = re.match(r"\s*- expr: '(.*)'\s*$", line)
        if m:
            out.add(m.group(1))
    return out


def main():
    dashboard_path, tests_path = sys.argv[1], sys.argv[2]
    if not os.access(PROMTOOL, os.X_OK):
        print("promtool is not installed (Debian package prometheus): skipped")
        return 77
    with open(dashboard_path) as f:
        dashboard = json.load(f)
    with open(tests_path) as f:
        tests_text = f.read()
    bad, exprs = problems(dashboard)
    tested = tested_exprs(tests_text)
    for name, expr in exprs:
        shown = expr.replace("$__rate_interval", "1m").replace("$instance", ".*")
        if shown not in tested:
            bad.append(f"{name}: query not evaluated in {os.path.basename(tests_path)}: {shown}")
    if bad:
        print("\n".join(bad))
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(tests_path, tmp)
        return subprocess.call([PROMTOOL, "test", "rules", os.path.basename(tests_path)], cwd=tmp)


if __name__ == "__main__":
    sys.exit(main())
