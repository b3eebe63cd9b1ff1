# Conference aliases become per community: every alias is copied into each
# community that links its conference.
CREATE TABLE newconfalias (
  commid INT NOT NULL,
  confid INT NOT NULL,
  alias VARCHAR(64) NOT NULL,
  PRIMARY KEY (commid, alias),
  INDEX confid_x (commid, confid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

INSERT INTO newconfalias (commid, confid, alias)
  SELECT l.commid, a.confid, a.alias FROM commtoconf l JOIN confalias a ON a.confid = l.confid;

DROP TABLE confalias;
RENAME TABLE newconfalias TO confalias;
