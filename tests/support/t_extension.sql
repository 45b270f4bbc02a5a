-- The database, the daemon's login and table t_extension with its seeded
-- rows, as the tests and the site demo expect them. The daemon needs only
-- to read rows and update columns, so its login may do nothing else.
-- Loads the grant tables when this runs during datadir bootstrap.
FLUSH PRIVILEGES;
CREATE DATABASE IF NOT EXISTS pbx CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS 'gateway'@'%' IDENTIFIED BY 'gw-Secret-7';
GRANT SELECT, UPDATE ON pbx.* TO 'gateway'@'%';

CREATE TABLE IF NOT EXISTS pbx.t_extension (
  exten    VARCHAR(32)  NOT NULL,
  exttype  VARCHAR(16)  NOT NULL DEFAULT '',
  devtype  VARCHAR(32)  NOT NULL DEFAULT '',
  patype   VARCHAR(16)  NOT NULL DEFAULT '',
  priority VARCHAR(16)  NOT NULL DEFAULT '',
  special  BIGINT       NOT NULL DEFAULT 0,
  status   VARCHAR(32)  NOT NULL DEFAULT '',
  remark   VARCHAR(255) NULL,
  KEY exten_idx (exten),
  KEY exttype_idx (exttype)
) ENGINE = InnoDB;

DELETE FROM pbx.t_extension;
INSERT INTO pbx.t_extension (exten, exttype, devtype, patype, priority, special, status, remark) VALUES
  ('2111', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 1 announcement unit'),
  ('2121', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 2 announcement unit'),
  ('2131', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 3 announcement unit'),
  ('2141', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 4 announcement unit'),
  ('2151', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 5 announcement unit'),
  ('2161', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 6 announcement unit'),
  ('2171', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 7 announcement unit'),
  ('2181', 'PACU', 'speaker', '', '1', 0, 'Idle', 'car 8 announcement unit'),
  ('2401', 'PAIU', 'intercom', '', '2', 0, 'Idle', 'car 1 alarm intercom'),
  ('2402', 'PAIU', 'intercom', '', '2', 0, 'Idle', 'car 2 alarm intercom'),
  ('2403', 'PAIU', 'intercom', '', '2', 0, 'Idle', NULL),
  ('2404', 'PAIU', 'intercom', '', '2', 0, 'Idle', NULL),
  ('2311', 'ICP', 'console', '', '3', 0, 'Idle', 'cab intercom panel');
