"""korrin-exchange's results store from outside: single, repeated and station runs stored in
SQLite and in PostgreSQL (a server of the tests' own, pg_server.py), against korrin-device --fleet
and units of the tests' own on loopback. The three views, --import, --history, the schema's
versions, a server that goes away and comes back, Ctrl+C, and the password kept out of everything.

Run by CTest as: python3 test_store.py BUILD_DIR [pytest arguments]
"""
import json
import os
import re
import signal
import socket
import sys
import time
import urllib.parse
import uuid

import pytest

if __name__ == "__main__":
    # The build folder before the other suite's helpers are imported: they find the programs by it.
    os.environ["KORRIN_BUILD"] = os.path.abspath(sys.argv.pop(1))

from pg_server import pg_server  # noqa: F401 (a fixture)
from test_station import (ASKS, EXCHANGE, GOOD, KINDS, REQUEST, Lines, fleet_args, left, programs,  # noqa: F401
                          read_record, unit_line, unit_lines, write)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "store"))
from store_support import (COLUMNS, TABLES, VIEWS, children, cmdline, columns, free_port, held,  # noqa: E402,F401
                           indexes, make_store, micros, store, stored_sns)

NOT_STORED = re.compile(r"korrin-exchange: --results: (\d+) of (\d+) units not stored \((.+)\); import (.+) to store them")
IMPORTED = "import units {} stored {} already {}"


def run(programs, tmp_path, *args, timeout=120, env=None):
    """korrin-exchange run to its end, its temporary files in the test's folder."""
    env = dict(os.environ, TMPDIR=str(tmp_path), **(env or {}))
    return programs.run([EXCHANGE, *args], timeout=timeout, env=env)


def start(programs, tmp_path, *args):
    return programs.start([EXCHANGE, *args], env=dict(os.environ, TMPDIR=str(tmp_path)))


def wait_for(what, ready, deadline):
    while not ready():
        assert time.monotonic() < deadline, "in time: %s" % what
        time.sleep(0.05)


def fleet_table(programs, tmp_path, kinds):
    """A fleet whose unit i is of kinds[i] (test_station's kinds), and its units table."""
    table = str(tmp_path / "units.csv")
    programs.device(*fleet_args(tmp_path, kinds), "--fleet-csv", table, listening=len(kinds) - kinds.count("down"))
    return table


def import_into(programs, tmp_path, store, *sources):
    code, out, err = run(programs, tmp_path, "--results", store.target, "--import", *map(str, sources))
    assert (code, err) == (0, ""), out
    return out.strip()


# --- The same rows in both stores -------------------------------------------------------------------

STATION_KINDS = ["pass", "wrong-sn", "low", "mute", "down"]


@pytest.mark.parametrize("live, imported", [("sqlite", "postgresql"), ("postgresql", "sqlite")],
                         ids=["live-sqlite-import-postgresql", "live-postgresql-import-sqlite"])
def test_both_stores_hold_the_same_rows_of_a_station_run(programs, tmp_path, make_store, live, imported):
    """Passing, failing a check, failing a measurement, missing an answer and down: stored live in
    one store, imported from the record into the other, the same rows in each."""
    table = fleet_table(programs, tmp_path, STATION_KINDS)
    a, b = make_store(live), make_store(imported)
    records = tmp_path / "records"
    code, out, err = run(programs, tmp_path, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
                         *ASKS, "--timeout", "2000", "--results", a.target, "--record", str(records),
                         "--station", "bench-1")
    assert (code, err) == (2, ""), out
    run_id = read_record(records / "station.jsonl")[0]["run_id"]
    lines = unit_lines(out)
    sns = ["KS%d" % (100000 + i) for i in range(len(STATION_KINDS))]
    # Each unit's record names the run first, ends each step with a line, and the unit last.
    for sn, kind in zip(sns, STATION_KINDS):
        record = read_record(records / (sn + ".jsonl"))
        assert (record[0]["event"], record[0]["run_id"], record[0]["unit"]["sn"]) == ("run", run_id, sn)
        assert [l["name"] for l in record if l.get("event") == "step"] == ([] if kind == "down" else ["status.xml"])
        assert (record[-1]["event"], record[-1]["outcome"]) == ("unit", KINDS[kind])
    assert import_into(programs, tmp_path, b, records) == IMPORTED.format(5, 5, 0)
    for view in ("runs",) + VIEWS:
        assert a.rows(view) == b.rows(view), view
        assert {row[0] for row in a.rows(view)} == {run_id}, view
    # What the rows say.
    assert [r[2:] for r in a.sql("SELECT run_id, station, exit_status FROM runs")] == [("2",)]
    units = {r[4]: r for r in a.rows("unit_results")}
    assert sorted(units) == sns
    for i, (sn, kind) in enumerate(zip(sns, STATION_KINDS)):
        assert units[sn][1:3] + units[sn][5:9] == ("bench-1", "korrin-exchange", "KF-1", "1.0", "127.0.1.%d" % (i + 1),
                                                   KINDS[kind]), sn
        assert units[sn][10] == (lines[sn][3] or ""), sn
    assert [r[1:6] for r in a.rows("step_results")] == [
        (sn, "status.xml", 1, 1, KINDS[kind]) for sn, kind in zip(sns, STATION_KINDS) if kind != "down"]
    assert [r[1:] for r in a.rows("measurements")] == [
        (sn, "status.xml", 1, "supply", 4.61 if kind == "low" else 5.0, "V", 4.75, 5.25,
         "fail" if kind == "low" else "pass") for sn, kind in zip(sns, STATION_KINDS) if kind in ("pass", "wrong-sn", "low")]


@pytest.mark.parametrize("repeat, station", [(1, None), (3, "desk")], ids=["single-on-this-host", "repeated"])
def test_a_single_run_stores_its_unit_with_a_step_per_round(programs, tmp_path, store, repeat, station):
    _, units = programs.device("--listen", "127.0.0.1:0", "--reply",
                               write(tmp_path, "r.xml", b"<ANSWER><SN>S-1</SN><V>5.0</V></ANSWER>"))
    record = tmp_path / "record.jsonl"
    code, out, err = run(programs, tmp_path, "--connect", "127.0.0.1:%d" % units[0][1], "--quiet",
                         "--repeat", str(repeat), "--send", write(tmp_path, "a.xml", REQUEST),
                         "--measure", "supply=/ANSWER/V", "--unit", "V", "--low", "4.75", "--high", "5.25",
                         "--send", write(tmp_path, "b.xml", REQUEST), "--var", "SN=S-1",
                         "--results", store.target, "--record", str(record), *(["--station", station] if station else []))
    assert (code, err) == (0, ""), out
    lines = read_record(record)
    run_id = lines[0]["run_id"]
    assert (lines[0]["event"], lines[-1]["event"], lines[-1]["outcome"]) == ("run", "unit", "passed")
    assert [(l["name"], l["round"]) for l in lines if l.get("event") == "step"] == [
        (name, r) for r in range(1, repeat + 1) for name in ("a.xml", "b.xml")]
    assert [r[:3] + r[4:9] for r in store.rows("unit_results")] == [
        (run_id, station or socket.gethostname(), "korrin-exchange", "S-1", "", "", "127.0.0.1", "passed")]
    assert store.rows("unit_results")[0][3] == micros(lines[0]["time"])
    assert [r[:6] for r in store.rows("step_results")] == sorted(
        ((run_id, "S-1", name, r, 1, "passed") for r in range(1, repeat + 1) for name in ("a.xml", "b.xml")), key=repr)
    assert [r[2:6] for r in store.rows("measurements")] == [("a.xml", r, "supply", 5.0) for r in range(1, repeat + 1)]
    assert [r[0::6] for r in store.rows("runs")] == [(run_id, 0)]


# --- Stations at once -------------------------------------------------------------------------------

def test_four_stations_store_into_one_store_at_once(programs, tmp_path, store):
    """Four stations of six units each, three at a time, make and fill one new store together."""
    table = fleet_table(programs, tmp_path, ["pass"] * 24)
    with open(table) as t:
        header, *rows = t.readlines()
    stations = []
    for k in range(4):
        part = write(tmp_path, "units-%d.csv" % k, (header + "".join(rows[k * 6:k * 6 + 6])).encode())
        stations.append(start(programs, tmp_path, "--units", part, "--send", write(tmp_path, "status.xml", REQUEST),
                              *ASKS, "--jobs", "3", "--results", store.target, "--station", "st-%d" % k,
                              "--record", str(tmp_path / ("records-%d" % k))))
    deadline = time.monotonic() + 240
    for p in stations:
        out, err = p.communicate(timeout=left(deadline))
        assert (p.returncode, err) == (0, b""), out
    run_ids = [read_record(tmp_path / ("records-%d" % k) / "station.jsonl")[0]["run_id"] for k in range(4)]
    assert len(set(run_ids)) == 4
    assert sorted((r[0], r[1], r[6]) for r in store.rows("runs")) == sorted((i, "st-%d" % k, 0) for k, i in enumerate(run_ids))
    expected = sorted((run_ids[k // 6], "st-%d" % (k // 6), "KS%d" % (100000 + k)) for k in range(24))
    assert sorted((r[0], r[1], r[4]) for r in store.rows("unit_results")) == expected
    assert sorted((r[0], r[1]) for r in store.rows("step_results")) == sorted((e[0], e[2]) for e in expected)
    assert sorted((r[0], r[1]) for r in store.rows("measurements")) == sorted((e[0], e[2]) for e in expected)
    assert store.version() == 2


# --- A store that cannot be reached -----------------------------------------------------------------

@pytest.mark.parametrize("course, record", [("stays-down", True), ("stays-down", False), ("comes-back", True)],
                         ids=["stays-down", "stays-down-temporary-record", "comes-back"])
def test_a_server_that_goes_away_mid_run(programs, tmp_path, make_store, pg_server, held, course, record):
    """The units go on being tested; the ones the server missed are counted in one line that names
    the record to import, and that import completes the store. A server that comes back takes the
    later units live."""
    store = make_store("postgresql")
    _, units = programs.device("--fleet", "2", "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD),
                               listening=2)
    hold = [held("H2")] + ([held("H3")] if course == "comes-back" else [])
    rows = ["127.0.1.1,%d,KS100000,KF-1,1.0\n" % units[0][1]] + [h.row() for h in hold] + [
        "127.0.1.2,%d,KS100001,KF-1,1.0\n" % units[1][1]]
    table = write(tmp_path, "units.csv", ("address,port,sn,fr,version\n" + "".join(rows)).encode())
    sns = ["KS100000"] + [h.sn for h in hold] + ["KS100001"]
    records = tmp_path / "records"
    p = start(programs, tmp_path, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST),
              "--check", "/ANSWER/SN = '{{SN}}'", "--jobs", "1", "--timeout", "60000", "--results", store.target,
              *(["--record", str(records)] if record else []))
    deadline = time.monotonic() + 120
    try:
        wait_for("the first unit is stored", lambda: stored_sns(store) == ["KS100000"], deadline)
        hold[0].wait_held(deadline)
        pg_server.stop()
        hold[0].go.set()
        if course == "comes-back":
            # The unit the server missed has ended (and its result was handed over) once the
            # next one is inside its run.
            hold[1].wait_held(deadline)
            pg_server.start()
            hold[1].go.set()
        out, err = p.communicate(timeout=left(deadline))
    finally:
        pg_server.start()
    out, err = out.decode(), err.decode()
    assert p.returncode == 2, (out, err)
    assert {sn: line[1] for sn, line in unit_lines(out).items()} == {sn: "passed" for sn in sns}
    missed = 2 if course == "stays-down" else 1
    assert len(err.splitlines()) == 1, err
    m = NOT_STORED.fullmatch(err.strip())
    assert m and m.group(1, 2) == (str(missed), str(len(sns))), err
    assert pg_server.password not in err
    folder = m.group(4)
    if record:
        assert folder == str(records)
    else:
        # A station's own record folder is kept for the import, in the temporary folder.
        assert os.path.dirname(folder) == str(tmp_path) and os.path.isfile(os.path.join(folder, "station.jsonl")), err
    assert stored_sns(store) == (["KS100000"] if course == "stays-down" else ["H3", "KS100000", "KS100001"])
    assert import_into(programs, tmp_path, store, folder) == IMPORTED.format(len(sns), missed, len(sns) - missed)
    assert stored_sns(store) == sorted(sns)
    assert store.count("step_results") == len(sns)
    # The run's row ends as the station's own record ends it.
    end = read_record(os.path.join(folder, "station.jsonl"))[-1]
    assert [(r[5], r[6]) for r in store.rows("runs")] == [(micros(end["time"]), end["exit"])]


@pytest.mark.parametrize("kind", ["sqlite", "postgresql"])
def test_a_single_run_whose_store_cannot_be_reached_keeps_its_record(programs, tmp_path, make_store, kind):
    good = make_store(kind)
    if kind == "sqlite":
        target = str(tmp_path / "no-such-folder" / "results.db")
    else:
        target = good.target.replace(":%d/" % good.server.port, ":%d/" % free_port())
    _, units = programs.device("--listen", "127.0.0.1:0")
    code, out, err = run(programs, tmp_path, "--connect", "127.0.0.1:%d" % units[0][1], "--quiet",
                         "--send", write(tmp_path, "status.xml", REQUEST), "--var", "SN=U-1", "--results", target)
    assert code == 2, (out, err)
    assert len(err.splitlines()) == 1, err
    m = NOT_STORED.fullmatch(err.strip())
    assert m and m.group(1, 2) == ("1", "1"), err
    if kind == "postgresql":
        assert good.server.password not in err
    record = m.group(4)
    assert os.path.dirname(record) == str(tmp_path) and os.path.isfile(record), err
    assert import_into(programs, tmp_path, good, record) == IMPORTED.format(1, 1, 0)
    assert [(r[0], r[4], r[8]) for r in good.rows("unit_results")] == [(read_record(record)[0]["run_id"], "U-1", "passed")]


# --- Schema versions --------------------------------------------------------------------------------

@pytest.mark.parametrize("case", ["version-1", "version-1-half-migrated"])
def test_an_older_store_is_migrated_in_one_transaction(programs, tmp_path, store, case):
    """Version 1 becomes 2 with its rows kept; a migration that fails part-way (a column made by
    hand already) leaves the store as it was, and the run goes on without it."""
    store.script(os.path.join(HERE, "store", "schema-v1.%s.sql" % store.kind))
    if case == "version-1-half-migrated":
        store.sql("ALTER TABLE measurement ADD COLUMN marginal_low %s" % ("REAL" if store.kind == "sqlite" else "float8"))
    old = {view: store.rows(view) for view in VIEWS}
    _, units = programs.device("--listen", "127.0.0.1:0", "--reply", write(tmp_path, "r.xml", b"<R><V>4.8</V></R>"))
    code, out, err = run(programs, tmp_path, "--connect", "127.0.0.1:%d" % units[0][1], "--quiet",
                         "--send", write(tmp_path, "status.xml", REQUEST), "--measure", "supply=/R/V", "--unit", "V",
                         "--low", "4.75", "--high", "5.25", "--marginal", "4.9:5.1", "--var", "SN=NEW1",
                         "--results", store.target, "--record", str(tmp_path / "record.jsonl"))
    if case == "version-1-half-migrated":
        assert code == 2, (out, err)
        m = NOT_STORED.fullmatch(err.strip())
        assert m and m.group(1, 2) == ("1", "1") and "marginal_low" in m.group(3), err
        assert store.version() == 1
        assert "latency_ms" not in columns(store, "step_result")
        assert "measurement_name" not in indexes(store)
        assert {view: store.rows(view) for view in VIEWS} == old
        return
    assert (code, err) == (0, ""), out
    assert store.version() == 2
    assert "latency_ms" in columns(store, "step_result")
    assert {"marginal_low", "marginal_high"} <= columns(store, "measurement")
    assert "measurement_name" in indexes(store)
    for view in VIEWS:
        rows = store.rows(view)
        assert set(old[view]) < set(rows) and len(rows) == 2, view
    # The old step has no latency; the new one has its own, and its measurement its band.
    latencies = store.sql("SELECT u.unit_key, s.latency_ms FROM step_result s JOIN unit_result u ON u.id = s.unit_result")
    assert sorted(k for k, v in latencies if v is None) == ["OLD1"]
    assert [float(v) > 0 for k, v in latencies if k == "NEW1"] == [True]
    assert sorted((outcome, low and float(low), high and float(high)) for outcome, low, high in store.sql(
        "SELECT outcome, marginal_low, marginal_high FROM measurement")) == [("fail", None, None), ("marginal", 4.9, 5.1)]
    # Opened again, a store of this version is left as it is.
    assert run(programs, tmp_path, "--results", store.target, "--history", "NEW1")[0] == 0
    assert (store.version(), store.count("unit_results")) == (2, 2)


@pytest.mark.parametrize("mode", ["single", "station"])
def test_a_store_of_a_newer_version_is_refused_before_any_unit(programs, tmp_path, store, mode):
    store.script(os.path.join(HERE, "store", "schema-v1.%s.sql" % store.kind))
    store.sql("UPDATE korrin_schema SET version = 3")
    before = {t: store.sql("SELECT * FROM %s" % t) for t in TABLES}
    with socket.socket() as unit:
        unit.bind(("127.0.0.1", 0))
        unit.listen(4)
        status = write(tmp_path, "status.xml", REQUEST)
        record = tmp_path / ("record.jsonl" if mode == "single" else "records")
        if mode == "single":
            where = ["--connect", "127.0.0.1:%d" % unit.getsockname()[1]]
        else:
            where = ["--units", write(tmp_path, "units.csv", b"address,port,sn\n127.0.0.1,%d,N-1\n" % unit.getsockname()[1])]
        code, out, err = run(programs, tmp_path, *where, "--send", status, "--results", store.target,
                             "--record", str(record))
        assert (code, out, err) == (2, "", "korrin-exchange: --results %s: made by a newer korrin-exchange (schema "
                                           "version 3; this one writes 2); nothing stored\n" % store.shown)
        # No unit ran: nobody connected to the unit, and no record was written.
        unit.setblocking(False)
        with pytest.raises(BlockingIOError):
            unit.accept()
    assert not record.exists() or os.listdir(record) == []
    assert {t: store.sql("SELECT * FROM %s" % t) for t in TABLES} == before


# --- Imports ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("source", ["station-folder", "single-record", "record-without-run-line"])
def test_importing_twice_stores_once(programs, tmp_path, make_store, store, source):
    scratch = make_store("sqlite")
    status = write(tmp_path, "status.xml", REQUEST)
    run_id, count, wanted = None, 1, 0
    if source == "station-folder":
        table = fleet_table(programs, tmp_path, ["pass", "wrong-sn", "low"])
        path, count, wanted = tmp_path / "records", 3, 4
        code, out, err = run(programs, tmp_path, "--units", table, "--send", status, *ASKS, "--results", scratch.target,
                             "--record", str(path))
        run_id = read_record(path / "station.jsonl")[0]["run_id"]
    else:
        _, units = programs.device("--listen", "127.0.0.1:0")
        path = tmp_path / "record.jsonl"
        kept = ["--results", scratch.target] if source == "single-record" else []
        code, out, err = run(programs, tmp_path, "--connect", "127.0.0.1:%d" % units[0][1], "--quiet",
                             "--send", status, "--var", "SN=I-1", "--record", str(path), *kept)
        run_id = read_record(path)[0]["run_id"] if kept else None
    assert code == wanted and "--results" not in err, (out, err)
    assert import_into(programs, tmp_path, store, path) == IMPORTED.format(count, count, 0)
    rows = {view: store.rows(view) for view in ("runs",) + VIEWS}
    assert import_into(programs, tmp_path, store, path) == IMPORTED.format(count, 0, count)
    assert {view: store.rows(view) for view in ("runs",) + VIEWS} == rows
    assert (store.count("runs"), store.count("unit_results")) == (1, count)
    if run_id:
        assert {r[0] for r in rows["unit_results"]} == {run_id}
        # Into the store the run stored it in live: every unit there already.
        assert import_into(programs, tmp_path, scratch, path) == IMPORTED.format(count, 0, count)


# --- Ctrl+C -----------------------------------------------------------------------------------------

def test_ctrl_c_stores_whole_units_only(programs, tmp_path, store, held):
    """Two units pass their three steps; two more are held in their second step when the interrupt
    comes; two wait their turn. Only the two whole units are stored, each with all its steps."""
    _, units = programs.device("--fleet", "4", "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD),
                               listening=4)
    hold = [held("H2", free=1), held("H3", free=1)]
    fleet = ["%s,%d,KS%d,KF-1,1.0\n" % (host, port, 100000 + i) for i, (host, port) in enumerate(units)]
    table = write(tmp_path, "units.csv", ("address,port,sn,fr,version\n" + "".join(
        fleet[:2] + [h.row() for h in hold] + fleet[2:])).encode())
    steps = []
    for name in ("a.xml", "b.xml", "c.xml"):
        steps += ["--send", write(tmp_path, name, REQUEST), "--check", "/ANSWER/SN = '{{SN}}'"]
    records = tmp_path / "records"
    p = start(programs, tmp_path, "--units", table, *steps, "--jobs", "2", "--timeout", "60000",
              "--results", store.target, "--record", str(records))
    out = Lines(p.stdout)
    deadline = time.monotonic() + 120
    passed = sorted(unit_line(out.next(deadline, "unit line %d" % i)).group(2, 4) for i in (1, 2))
    assert passed == [("KS100000", "passed"), ("KS100001", "passed")]
    for h in hold:
        h.wait_held(deadline)
    os.kill(p.pid, signal.SIGINT)
    out.rest(deadline)
    assert p.wait(timeout=left(deadline)) == 130, p.stderr.read()
    # The units that waited their turn never started.
    assert sorted(os.listdir(records)) == ["H2.jsonl", "H3.jsonl", "KS100000.jsonl", "KS100001.jsonl", "station.jsonl"]
    for h in hold:
        lines = read_record(records / (h.sn + ".jsonl"))
        assert [l["name"] for l in lines if l.get("event") == "step"] == ["a.xml"], h.sn
        assert (lines[-1]["event"], lines[-1]["outcome"]) == ("unit", "cut short"), h.sn
    assert sorted(r[4] for r in store.rows("unit_results")) == ["KS100000", "KS100001"]
    assert [r[1:4] for r in store.rows("step_results")] == [
        (sn, step, 1) for sn in ("KS100000", "KS100001") for step in ("a.xml", "b.xml", "c.xml")]
    assert [r[6] for r in store.rows("runs")] == [130]
    assert import_into(programs, tmp_path, store, records) == IMPORTED.format(2, 0, 2) + " cut short 2"
    assert store.count("unit_results") == 2


# --- History ----------------------------------------------------------------------------------------

HISTORY_LINE = re.compile(r"(\S+) (\S+) (\S+) (passed|failed|missing|error) (\d+\.\d{3})(?: (.+))?")


@pytest.mark.parametrize("zones", [["UTC0"] * 3, ["XST-5", "UTC0", "YST+3"]], ids=["one-zone", "three-zones"])
def test_history_newest_first(programs, tmp_path, store, zones):
    """A unit's results from three runs, newest first, as lines and as JSON; the runs' stations may
    be in time zones of their own (or a clock may have changed its offset between them)."""
    _, units = programs.device("--listen", "127.0.0.1:0", "--reply",
                               write(tmp_path, "r.xml", b"<ANSWER><SN>H-1</SN><V>5.0</V></ANSWER>"))
    status = write(tmp_path, "status.xml", REQUEST)
    single = ["--connect", "127.0.0.1:%d" % units[0][1], "--send", status, "--quiet", "--results", store.target]
    table = write(tmp_path, "units.csv", b"address,port,sn\n127.0.0.1,%d,H-1\n" % units[0][1])
    for args, zone, status_wanted in [
            (single + ["--var", "SN=H-1", "--check", "/ANSWER/V = 5", "--station", "line-a"], zones[0], 0),
            (single + ["--var", "SN=H-1", "--check", "/ANSWER/V = 6", "--station", "line-b"], zones[1], 4),
            (["--units", table, "--send", status, "--results", store.target, "--station", "line-c"], zones[2], 0),
            (single + ["--var", "SN=OTHER", "--station", "line-d"], zones[0], 0)]:
        code, out, err = run(programs, tmp_path, *args, env={"TZ": zone})
        assert code == status_wanted, (out, err)
    newest = sorted(store.rows("unit_results", "WHERE sn = 'H-1'"), key=lambda r: -r[3])
    assert [r[1] for r in newest] == ["line-c", "line-b", "line-a"]
    code, out, err = run(programs, tmp_path, "--results", store.target, "--history", "H-1")
    assert (code, err) == (0, ""), out
    lines = [HISTORY_LINE.fullmatch(line) for line in out.splitlines()]
    assert all(lines) and len(lines) == 3, out
    assert [(m.group(2), m.group(3), m.group(4)) for m in lines] == [(r[1], r[2], r[8]) for r in newest], out
    assert [micros(m.group(1)) for m in lines] == [r[3] for r in newest], out
    assert [(m.group(5), m.group(6) or "") for m in lines] == [("%.3f" % r[9], r[10]) for r in newest], out
    assert "check failed" in lines[1].group(6)
    code, out, err = run(programs, tmp_path, "--results", store.target, "--history", "H-1", "--json")
    assert (code, err) == (0, ""), out
    results = json.loads(out)
    assert [list(r) for r in results] == [[c.split(":")[0] for c in COLUMNS["unit_results"].split()]] * 3
    assert [tuple(micros(v) if k == "started" else v for k, v in r.items()) for r in results] == newest
    # A unit the store has never seen.
    assert run(programs, tmp_path, "--results", store.target, "--history", "NOPE") == (
        1, "", "korrin-exchange: --history NOPE: no results stored for this unit\n")
    code, out, err = run(programs, tmp_path, "--results", store.target, "--history", "NOPE", "--json")
    assert (code, json.loads(out), err) == (0, [], "")


# --- The password -----------------------------------------------------------------------------------

@pytest.mark.parametrize("form", ["in-the-uri", "as-a-parameter", "option-equals", "escaped", "key-escaped",
                                  "given-twice"])
def test_the_password_never_shows(programs, tmp_path, pg_server, held, form):
    """Not in a line, the record or the store; blanked in the program's own arguments at start-up,
    and not on its children's command lines while they run (a held unit keeps one running)."""
    db = pg_server.create_database("results_" + uuid.uuid4().hex[:12])
    role, password = "korrin", pg_server.password
    if form == "escaped":
        role, password = "r_" + uuid.uuid4().hex[:8], "p@ss:w/rd%&x=" + uuid.uuid4().hex[:8]
        pg_server.sql("postgres", "CREATE ROLE %s LOGIN SUPERUSER PASSWORD '%s'" % (role, password))
    written = urllib.parse.quote(password, safe="")
    place = "127.0.0.1:%d/%s" % (pg_server.port, db)
    decoy = "decoy" + uuid.uuid4().hex[:8]
    uri = {"as-a-parameter": "postgresql://%s@%s?password=%s" % (role, place, written),
           # libpq reads the key percent-decoded, and the last of two values.
           "key-escaped": "postgresql://%s@%s?pass%%77ord=%s" % (role, place, written),
           "given-twice": "postgresql://%s@%s?password=%s&password=%s" % (role, place, decoy, written),
           }.get(form, "postgresql://%s:%s@%s" % (role, written, place))
    secrets = {password, written} | ({decoy} if form == "given-twice" else set())
    _, units = programs.device("--fleet", "1", "--listen", "127.0.0.1:0", "--reply", write(tmp_path, "good.xml", GOOD))
    mute = held("H2")
    table = write(tmp_path, "units.csv", ("address,port,sn,fr,version\n%s,%d,KS100000,KF-1,1.0\n%s" % (
        units[0][0], units[0][1], mute.row())).encode())
    records = tmp_path / "records"
    args = [EXCHANGE, "--units", table, "--send", write(tmp_path, "status.xml", REQUEST), "--timeout", "60000",
            *(["--results=" + uri] if form == "option-equals" else ["--results", uri]), "--record", str(records)]
    p = programs.start(args, env=dict(os.environ, TMPDIR=str(tmp_path)))
    deadline = time.monotonic() + 60
    mute.wait_held(deadline)
    # The program's arguments as the process list shows them: each as given, with x's for the password.
    seen = cmdline(p.pid)
    assert [len(a) for a in seen] == [len(a) for a in args], seen
    for given, shown in zip(args, seen):
        assert all(s == "x" for g, s in zip(given, shown) if g != s), shown
    assert not any(s in a for s in secrets for a in seen), seen
    assert any(a != g for a, g in zip(seen, args)), "the password is blanked"
    runs = children(p.pid)
    assert any("H2" in child for child in runs.values()), "the held unit's run is running: %r" % runs
    for child in runs.values():
        assert not any(s in a or a.startswith("--results") for s in secrets for a in child), child
    mute.go.set()
    out, err = p.communicate(timeout=left(deadline))
    assert (p.returncode, err) == (0, b""), out
    everything = out
    for name in os.listdir(records):
        with open(records / name, "rb") as f:
            everything += f.read()
    for t in TABLES:
        everything += "\n".join(r[0] for r in pg_server.sql(db, "SELECT t::text FROM %s t" % t)).encode()
    for s in secrets:
        assert s.encode() not in everything
    assert "postgresql://%s@%s" % (role, place) in pg_server.sql(db, "SELECT command FROM runs")[0][0]


if __name__ == "__main__":
    sys.exit(pytest.main([__file__, "-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
