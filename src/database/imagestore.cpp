/*
 * Maps imagestore rows to ImageStore values and writes them back. FromRow turns a result row into
 * a value, and SaveOn updates or inserts it on either the pool or a transaction. HxStoreImage
 * takes a named lock per kind and owner, then looks up and saves inside one transaction, so
 * repeated stores reuse the existing row.
 */
#include "database/imagestore.h"

#include "database/base.h"
#include "platform/mysql/client.h"

namespace hx {

namespace {

Result<ImageStore> FromRow(const mysql::Row& row) {
  ImageStore img;
  // Any exception from reading a column becomes an error result instead of escaping.
  try {
    img.ImgId = row.Get<std::int32_t>("imgid");
    img.TypeCode = row.Get<std::int16_t>("typecode");
    if (!row.IsNull("ownerid")) img.OwnerID = row.Get<std::int32_t>("ownerid");
    img.MimeType = row.Get<std::string>("mimetype");
    img.Length = row.Get<std::int32_t>("length");
    if (!row.IsNull("data")) img.Data = row.Get<std::string>("data");
  } catch (const std::exception& e) {
    return Fail("imagestore row: {}", e.what());
  }
  return img;
}

template <class X>
Result<void> SaveOn(X& x, const Context& ctx, ImageStore& img) {
  std::optional<std::int32_t> owner = img.OwnerID;
  if (img.ImgId > 0) {
    // An id above 0 means the row exists, so only its columns change and the id stays.
    auto r = x.Exec(ctx,
                    "UPDATE imagestore SET typecode = :typecode, ownerid = :ownerid, mimetype = :mimetype, "
                    "length = :length, data = :data WHERE imgid = :imgid",
                    mysql::Named("typecode", img.TypeCode), mysql::Named("ownerid", owner),
                    mysql::Named("mimetype", img.MimeType), mysql::Named("length", img.Length),
                    mysql::Named("data", mysql::Blob{img.Data}), mysql::Named("imgid", img.ImgId));
    if (!r) return std::unexpected(r.error());
    return {};
  }
  auto r = x.Exec(ctx,
                  "INSERT INTO imagestore (typecode, ownerid, mimetype, length, data) "
                  "VALUES (:typecode, :ownerid, :mimetype, :length, :data)",
                  mysql::Named("typecode", img.TypeCode), mysql::Named("ownerid", owner),
                  mysql::Named("mimetype", img.MimeType), mysql::Named("length", img.Length),
                  mysql::Named("data", mysql::Blob{img.Data}));
  if (!r) return std::unexpected(r.error());
  // The new id is taken from the insert and kept in img for the caller.
  img.ImgId = static_cast<std::int32_t>(r->last_insert_id);
  return {};
}

}  // namespace

Result<void> ImageStore::Save(const Context& ctx) { return SaveOn(hxdb(), ctx, *this); }

Result<ImageStore> HxLoadImage(const Context& ctx, std::int32_t id) {
  auto row = hxdb().QueryRow(ctx, "SELECT * FROM imagestore WHERE imgid = ?", id);
  if (!row) return std::unexpected(row.error());
  return FromRow(*row);
}

Result<ImageStore> HxStoreImage(const Context& ctx, std::int16_t kind, std::int32_t owner, std::string mime_type,
                                std::string data) {
  // Data larger than 16 MiB minus one byte is refused before any lock or query.
  if (data.size() > 16u * 1024 * 1024 - 1) return Fail("image too large to store");
  // The table has no unique key on (typecode, ownerid): a named lock per
  // owner makes the look-up and the insert one step for concurrent uploads.
  // The lock lives on a connection of its own, held until the transaction
  // has committed (a lock taken on the transaction's connection would be
  // released too early, or go back to the pool still held).
  const std::string lock_name = fmt::format("hxm_imagestore_{}_{}", kind, owner);
  auto lock_conn = hxdb().Acquire(ctx);
  if (!lock_conn) return std::unexpected(lock_conn.error());
  // GET_LOCK waits up to 10 seconds and yields 1 when the lock is taken, 0 on timeout and NULL on
  // error; anything but 1 is reported as busy.
  auto locked = lock_conn->QueryRow(ctx, "SELECT GET_LOCK(?, 10)", lock_name);
  if (!locked) return std::unexpected(locked.error());
  if (locked->IsNull(0) || locked->Get<std::int64_t>(0) != 1) return Fail("image store is busy; please try again");
  // Its destructor releases the lock on every return path. Because it is declared before the
  // transaction, it is destroyed after it, so the lock is held until the transaction is done. The
  // release uses the background context, and a failed release marks the lock connection broken.
  struct Unlock {
    mysql::Lease& conn;
    const std::string& name;
    ~Unlock() {
      if (!conn.QueryRow(Context::Background(), "SELECT RELEASE_LOCK(?)", name)) conn.conn().MarkBroken();
    }
  } unlock{*lock_conn, lock_name};

  auto tx = transaction(ctx);
  ImageStore img;
  auto found = tx.QueryRow(ctx, "SELECT * FROM imagestore WHERE typecode = ? AND ownerid = ?", kind, owner);
  // An existing row is updated in place so its id stays; no row means a new image with id -1,
  // which SaveOn inserts.
  if (found) {
    auto loaded = FromRow(*found);
    if (!loaded) return loaded;
    img = std::move(*loaded);
  } else if (found.error().Is(mysql::kErrNoRows)) {
    img.ImgId = -1;
    img.TypeCode = kind;
    img.OwnerID = owner;
  } else {
    return std::unexpected(found.error());
  }
  img.MimeType = std::move(mime_type);
  img.Length = static_cast<std::int32_t>(data.size());
  img.Data = std::move(data);
  if (auto r = SaveOn(tx, ctx, img); !r) return std::unexpected(r.error());
  if (auto r = tx.Commit(); !r) return std::unexpected(r.error());
  return img;
}

}  // namespace hx
