# Converts, in place, a database of the earlier conferencing product (which
# called communities "sigs") into this schema at version 2026030501. Every
# renamed column keeps its type.

ALTER TABLE globals RENAME COLUMN max_sig_mbr_page TO max_comm_mbr_page,
  RENAME COLUMN sig_create_lvl TO comm_create_lvl;

ALTER TABLE audit RENAME COLUMN sigid TO commid, RENAME INDEX sig_view TO comm_view;

ALTER TABLE contacts RENAME COLUMN owner_sigid TO owner_commid;

ALTER TABLE sigs RENAME COLUMN sigid TO commid, RENAME COLUMN signame TO commname;
RENAME TABLE sigs TO communities;

ALTER TABLE sigftrs RENAME COLUMN sigid TO commid;
RENAME TABLE sigftrs TO commftrs;

ALTER TABLE sigmember RENAME COLUMN sigid TO commid;
RENAME TABLE sigmember TO commmember;

ALTER TABLE sigban RENAME COLUMN sigid TO commid;
RENAME TABLE sigban TO commban;

ALTER TABLE sigtoconf RENAME COLUMN sigid TO commid;
RENAME TABLE sigtoconf TO commtoconf;

ALTER TABLE confhotlist RENAME COLUMN sigid TO commid;

ALTER TABLE postpublish RENAME COLUMN sigid TO commid;

# Bans now hold 128-bit addresses and masks as two halves each. The old
# address texts are not carried over, so every existing ban is left with a
# zero mask, which would match every address: such bans are disabled.
ALTER TABLE ipban DROP INDEX by_mask, DROP COLUMN address, DROP COLUMN mask,
  ADD COLUMN address_lo BIGINT UNSIGNED NOT NULL AFTER id,
  ADD COLUMN address_hi BIGINT UNSIGNED NOT NULL AFTER address_lo,
  ADD COLUMN mask_lo BIGINT UNSIGNED NOT NULL AFTER address_hi,
  ADD COLUMN mask_hi BIGINT UNSIGNED NOT NULL AFTER mask_lo,
  ADD INDEX by_mask (mask_hi, mask_lo);
UPDATE ipban SET enable = 0 WHERE mask_lo = 0 AND mask_hi = 0;

# Password hashes of the current kind are longer than the old SHA-1 digests.
ALTER TABLE users MODIFY email_confnum INT DEFAULT 0, MODIFY passhash VARCHAR(255) NOT NULL;

# The audit texts now live in the program.
DROP TABLE refaudit;

ALTER TABLE globals ADD COLUMN version CHAR(10) FIRST;
UPDATE globals SET version = '2026030501';
ALTER TABLE globals MODIFY version CHAR(10) NOT NULL;
