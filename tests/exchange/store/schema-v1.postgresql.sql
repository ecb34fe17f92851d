-- A results store of schema version 1 in PostgreSQL (before the steps' latency, the measurements'
-- marginal band and the index of measurements by name), holding one unit's result.
CREATE TABLE korrin_schema (version integer NOT NULL);
INSERT INTO korrin_schema (version) VALUES (1);
CREATE TABLE runs (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, run_id text NOT NULL UNIQUE, station text NOT NULL,
  scenario text NOT NULL, scenario_sha256 text, command text NOT NULL, started timestamptz NOT NULL,
  ended timestamptz, exit_status integer);
CREATE TABLE units (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, sn text NOT NULL, fr text NOT NULL, version text NOT NULL,
  address text NOT NULL, UNIQUE (sn, fr, version, address));
CREATE TABLE unit_result (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, run bigint NOT NULL REFERENCES runs (id),
  unit bigint NOT NULL REFERENCES units (id), unit_key text NOT NULL, outcome text NOT NULL,
  started timestamptz NOT NULL, seconds double precision NOT NULL, reason text NOT NULL, UNIQUE (run, unit_key));
CREATE TABLE step_result (
  id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, unit_result bigint NOT NULL REFERENCES unit_result (id),
  position integer NOT NULL, step text NOT NULL, round integer NOT NULL, attempts integer NOT NULL,
  outcome text NOT NULL, seconds double precision NOT NULL);
CREATE TABLE check_result (
  step_result bigint NOT NULL REFERENCES step_result (id), position integer NOT NULL, expression text NOT NULL,
  ok boolean NOT NULL, path text, value text);
CREATE TABLE measurement (
  step_result bigint NOT NULL REFERENCES step_result (id), position integer NOT NULL, name text NOT NULL,
  value double precision, unit text NOT NULL, low double precision, high double precision, outcome text NOT NULL);
CREATE INDEX units_sn ON units (sn);
CREATE INDEX unit_result_unit_started ON unit_result (unit, started);
CREATE INDEX unit_result_started ON unit_result (started);
CREATE INDEX step_result_unit_result ON step_result (unit_result);
CREATE INDEX check_result_step_result ON check_result (step_result);
CREATE INDEX measurement_step_result ON measurement (step_result);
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
  SELECT id, 0, '/R/OK = 1', true, '/R/OK', '1' FROM step_result;
INSERT INTO measurement (step_result, position, name, value, unit, low, high, outcome)
  SELECT id, 0, 'supply', 4.61, 'V', 4.75, 5.25, 'fail' FROM step_result;
