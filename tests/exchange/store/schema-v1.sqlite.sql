-- A results store of schema version 1 in SQLite (before the steps' latency, the measurements'
-- marginal band and the index of measurements by name), holding one unit's result.
CREATE TABLE korrin_schema (version INTEGER NOT NULL);
INSERT INTO korrin_schema (version) VALUES (1);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY, run_id TEXT NOT NULL UNIQUE, station TEXT NOT NULL, scenario TEXT NOT NULL,
  scenario_sha256 TEXT, command TEXT NOT NULL, started TEXT NOT NULL, ended TEXT, exit_status INTEGER);
CREATE TABLE units (
  id INTEGER PRIMARY KEY, sn TEXT NOT NULL, fr TEXT NOT NULL, version TEXT NOT NULL, address TEXT NOT NULL,
  UNIQUE (sn, fr, version, address));
CREATE TABLE unit_result (
  id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id), unit INTEGER NOT NULL REFERENCES units(id),
  unit_key TEXT NOT NULL, outcome TEXT NOT NULL, started TEXT NOT NULL, seconds REAL NOT NULL,
  reason TEXT NOT NULL, UNIQUE (run, unit_key));
CREATE TABLE step_result (
  id INTEGER PRIMARY KEY, unit_result INTEGER NOT NULL REFERENCES unit_result(id), position INTEGER NOT NULL,
  step TEXT NOT NULL, round INTEGER NOT NULL, attempts INTEGER NOT NULL, outcome TEXT NOT NULL,
  seconds REAL NOT NULL);
CREATE TABLE check_result (
  step_result INTEGER NOT NULL REFERENCES step_result(id), position INTEGER NOT NULL, expression TEXT NOT NULL,
  ok INTEGER NOT NULL, path TEXT, value TEXT);
CREATE TABLE measurement (
  step_result INTEGER NOT NULL REFERENCES step_result(id), position INTEGER NOT NULL, name TEXT NOT NULL,
  value REAL, unit TEXT NOT NULL, low REAL, high REAL, outcome TEXT NOT NULL);
CREATE INDEX units_sn ON units(sn);
CREATE INDEX unit_result_unit_started ON unit_result(unit, started);
CREATE INDEX unit_result_started ON unit_result(started);
CREATE INDEX step_result_unit_result ON step_result(unit_result);
CREATE INDEX check_result_step_result ON check_result(step_result);
CREATE INDEX measurement_step_result ON measurement(step_result);
CREATE VIEW unit_results AS
  SELECT r.run_id, r.station, r.scenario, u.started, n.sn, n.fr, n.version, n.address, u.outcome, u.seconds, u.reason
  FROM unit_result u JOIN runs r ON r.id = u.run JOIN units n ON n.id = u.unit;
CREATE VIEW step_results AS
  SELECT r.run_id, n.sn, s.step, s.round, s.attempts, s.outcome, s.seconds
  FROM step_result s JOIN unit_result u ON u.id = s.unit_result JOIN runs r ON r.id = u.run
  JOIN units n ON n.id = u.unit;
CREATE VIEW measurements AS
  SELECT r.run_id, n.sn, s.step, s.round, m.name, m.value, m.unit, m.low, m.high, m.outcome
  FROM measurement m JOIN step_result s ON s.id = m.step_result JOIN unit_result u ON u.id = s.unit_result
  JOIN runs r ON r.id = u.run JOIN units n ON n.id = u.unit;

-- The unit a station stored under version 1: its one step failed a measurement.
INSERT INTO runs (run_id, station, scenario, command, started, ended, exit_status)
  VALUES ('6f1d3c1e-8a4b-4f0e-9d2a-1b7c5e9a0001', 'old-bench', 'power', 'korrin-exchange --units old.csv',
          '2025-03-01T09:00:00.000000+01:00', '2025-03-01T09:00:05.000000+01:00', 4);
INSERT INTO units (sn, fr, version, address) VALUES ('OLD1', 'KF-1', '0.9', '127.0.9.7');
INSERT INTO unit_result (run, unit, unit_key, outcome, started, seconds, reason)
  SELECT r.id, n.id, 'OLD1', 'failed', '2025-03-01T09:00:01.250000+01:00', 3.5,
         'measure failed: step "power" answer 1: supply is 4.61 V, limits 4.75 to 5.25 V'
  FROM runs r, units n;
INSERT INTO step_result (unit_result, position, step, round, attempts, outcome, seconds)
  SELECT id, 0, 'power', 1, 1, 'failed', 0.75 FROM unit_result;
INSERT INTO check_result (step_result, position, expression, ok, path, value)
  SELECT id, 0, '/R/OK = 1', 1, '/R/OK', '1' FROM step_result;
INSERT INTO measurement (step_result, position, name, value, unit, low, high, outcome)
  SELECT id, 0, 'supply', 4.61, 'V', 4.75, 5.25, 'fail' FROM step_result;
