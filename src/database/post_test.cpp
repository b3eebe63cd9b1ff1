/*
 * Tests the post store against the fixture database, one scenario per test. Concurrent posts,
 * moves and nukes must leave a topic's numbers gap-free. Attachments must round-trip byte for
 * byte, both stored and gzipped, with checks on ownership, duplicates, size limits and truncated
 * streams. Nuke, move, scribble, hide and publish must keep topics and read marks consistent.
 * Deleting a topic must empty the front page before the background purge removes its posts. Each
 * test builds its own community, users, conference and topics with fixture helpers and checks rows
 * through Numbers and Count.
 */
#include "database/post.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <thread>

#include "database/conference_fixture_test.h"

namespace hx {
namespace {

using conftest::ConfDb;

// Returns 0..n-1, the numbering a topic holding n posts must have; a negative n would convert to a
// huge size.
std::vector<std::int32_t> Iota(int n) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Four writers add 100 posts to one topic while a mover thread keeps taking random posts out of
// it, then every number sequence and TopMessage is checked.
TEST_F(ConfDb, ConcurrentPostsMovesAndNukesKeepNumbersGapFree) {
  const std::int32_t comm = MakeCommunity("race");
  const UserKey host = MakeUser("host");
  auto conf = MakeConference(comm, host);
  ASSERT_TRUE(conf);
  Topic busy = MakeTopic(*conf, host, comm);
  Topic side = MakeTopic(*conf, host, comm);

  constexpr int kWriters = 4, kPerWriter = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // HxNewPost updates the Topic it is given, so each writer gets its own copy rather than
      // sharing `busy` across threads.
      Topic mine = busy;  // each request reads its own copy
      for (int i = 0; i < kPerWriter; ++i) {
        auto p = HxNewPost(ctx_, *conf, mine, host, std::nullopt, fmt::format("w{} i{}", w, i), 1, comm, "");
        if (!p) {
          ADD_FAILURE() << p.error().What();
          ++failures;
        }
      }
    });
  }
  // Meanwhile posts leave the busy topic: moved out and nuked from the middle.
  std::atomic<int> moved{0}, nuked{0};
  std::thread mover([&] {
    std::mt19937 rng(7);
    // The mover keeps working until the writers are done and at least 10 posts have left, and it
    // stops early at 40.
    while (writing.load() || moved.load() + nuked.load() < 10) {
      auto t = HxGetTopic(ctx_, busy.TopicId);
      // Only numbers 1..TopMessage are picked, so post 0 is never touched and the only-post rule
      // never trips; with TopMessage 5, rng() % 5 + 1 gives 1..5.
      if (!t || t->TopMessage < 3) continue;
      auto p = t->GetPost(ctx_, static_cast<std::int32_t>(rng() % static_cast<unsigned>(t->TopMessage)) + 1);
      // A concurrent nuke or move may have renumbered the topic since it was read, so the pick can
      // miss.
      if (!p) continue;  // renumbered meanwhile
      if (rng() % 2) {
        // MoveTo rewrites its target to the new newest post, so each move starts from a fresh copy
        // of `side`.
        Topic target = side;
        if (auto r = p->MoveTo(ctx_, target, host.uid, comm, ""); r) ++moved;
        else ADD_FAILURE() << r.error().What();
      } else {
        if (auto r = p->Nuke(ctx_, host.uid, comm, ""); r) ++nuked;
        else ADD_FAILURE() << r.error().What();
      }
      if (moved.load() + nuked.load() >= 40) break;
    }
  });
  for (auto& t : threads) t.join();
  // This is cleared only after every writer has joined, so the mover's 10-removal minimum is
  // reached with all 100 posts in place.
  writing = false;
  mover.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_GE(moved.load() + nuked.load(), 10);

  // The count is the topic's post 0, plus 100 written, minus those taken out; 12 moved and 8 nuked
  // give 81 posts numbered 0..80 with TopMessage 80.
  const int in_busy = 1 + kWriters * kPerWriter - moved.load() - nuked.load();
  EXPECT_EQ(Numbers(busy.TopicId), Iota(in_busy));
  // The side topic holds its own post 0 followed by each moved post, appended in turn.
  EXPECT_EQ(Numbers(side.TopicId), Iota(1 + moved.load()));
  EXPECT_EQ(HxGetTopic(ctx_, busy.TopicId)->TopMessage, in_busy - 1);
  EXPECT_EQ(HxGetTopic(ctx_, side.TopicId)->TopMessage, moved.load());
  // Counts posts of the busy topic with no postdata row; zero means renumbering lost no text.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts p LEFT JOIN postdata d ON d.postid = p.postid "
                  "WHERE p.topicid = ? AND d.postid IS NULL",
                  busy.TopicId),
            0);
}

// Covers each storage kind, then the size limit, a truncated stream, hits and pruning.
TEST_F(ConfDb, AttachmentsRoundTripByteForByteForEachStorageKind) {
  const std::int32_t comm = MakeCommunity("att");
  const UserKey author = MakeUser("author"), other = MakeUser("other");
  auto conf = MakeConference(comm, author);
  Topic t = MakeTopic(*conf, author, comm);

  std::mt19937_64 rng(42);
  // Random bytes barely compress, while the repeated text of 200000 bytes compresses well.
  std::string random_bytes(70000, '\0');
  for (auto& c : random_bytes) c = static_cast<char>(rng());
  std::string text;
  while (text.size() < 200000) text += "Line of a text attachment, compressible and longer than 32 KiB.\n";
  // The explicit length keeps the embedded NULs, which the literal alone would cut at the first
  // one.
  std::string with_nul("a\0b\0\xff\xfe", 6);

  struct Case {
    const char* mime;
    std::string bytes;
    int method;
  };
  // The expected methods assume image/png and image/gif are on the configured no-compress list and
  // the other types are not.
  const Case cases[] = {
      {"image/png", random_bytes, kAttachStored},
      {"text/plain", text, kAttachGzip},
      {"application/octet-stream", random_bytes, kAttachGzip},
      {"image/PNG", with_nul, kAttachGzip},  // the list matches exactly, letter case included
      {"image/gif", "", kAttachStored},
  };
  for (const auto& k : cases) {
    PostHeader p = Post(*conf, t, author, comm);
    // Another user is refused first; the author's attach succeeding afterwards shows the refusal
    // stored nothing.
    auto denied = p.SetAttachment(ctx_, other.uid, "f", k.mime, k.bytes, comm, "");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().What(), "cannot attach to a post that is not yours");
    ASSERT_TRUE(p.SetAttachment(ctx_, author.uid, "file.bin", k.mime, k.bytes, comm, "")) << k.mime;
    // Count here reads back the single stgmethod value of the row.
    EXPECT_EQ(Count("SELECT stgmethod FROM postattach WHERE postid = ?", p.PostId), k.method) << k.mime;
    auto info = p.AttachmentInfo(ctx_);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->Length, static_cast<std::int32_t>(k.bytes.size()));
    EXPECT_EQ((*info)->MIMEType, k.mime);
    auto data = p.AttachmentData(ctx_, false);
    ASSERT_TRUE(data) << data.error().What();
    ASSERT_TRUE(data->has_value());
    EXPECT_TRUE(**data == k.bytes) << k.mime;
    // Only one attachment is allowed per post, even from the author with the same bytes.
    auto again = p.SetAttachment(ctx_, author.uid, "second", k.mime, k.bytes, comm, "");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().What(), "attachment already present for this post");
  }
  // Every compressed text row must be under a tenth of the original size, which shows gzip really
  // ran; `postid > 0` matches all rows.
  EXPECT_LT(Count("SELECT MIN(LENGTH(data)) FROM postattach WHERE mimetype = 'text/plain' AND postid > ?", 0),
            static_cast<std::int64_t>(text.size() / 10));

  // The size limit: exactly the maximum passes, one byte more does not.
  UploadLimits limits = UploadLimits::FromConfig();
  // With a 1000-byte limit, 1000 bytes pass and 1001 fail, so the bound is inclusive.
  limits.max_size = 1000;
  limits.max_size_text = "1000 B";
  PostHeader fits = Post(*conf, t, author, comm), over = Post(*conf, t, author, comm);
  EXPECT_TRUE(fits.SetAttachment(ctx_, author.uid, "f", "text/plain", std::string(1000, 'x'), comm, "", limits));
  auto big = over.SetAttachment(ctx_, author.uid, "f", "text/plain", std::string(1001, 'x'), comm, "", limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "file too large to be attached; maximum size is 1000 B");

  // A stored stream shorter than the recorded length: an error, unless the
  // caller asks for the earlier product's faulty attachments.
  PostHeader cut = Post(*conf, t, author, comm);
  ASSERT_TRUE(cut.SetAttachment(ctx_, author.uid, "t.txt", "text/plain", text, comm, ""));
  // Halving the stored gzip bytes leaves a stream that ends before the recorded length.
  ASSERT_TRUE(hxdb().Exec(ctx_, "UPDATE postattach SET data = LEFT(data, LENGTH(data) / 2) WHERE postid = ?",
                          cut.PostId));
  auto strict = cut.AttachmentData(ctx_, false);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().What(), "unable to read entire attachment");
  auto lenient = cut.AttachmentData(ctx_, true);
  ASSERT_TRUE(lenient && *lenient);
  EXPECT_GT((*lenient)->size(), 0u);
  EXPECT_LT((*lenient)->size(), text.size());
  // The lenient read returns a prefix of the original text, not garbage.
  EXPECT_EQ(**lenient, text.substr(0, (*lenient)->size()));

  // The hits counter goes from 0 to 1 after one hit.
  ASSERT_TRUE(cut.HitAttachment(ctx_));
  EXPECT_EQ(Count("SELECT hits FROM postattach WHERE postid = ?", cut.PostId), 1);
  // After pruning, the read yields an empty optional, not an error.
  ASSERT_TRUE(cut.PruneAttachment(ctx_, author.uid, comm, ""));
  EXPECT_EQ(*cut.AttachmentData(ctx_, false), std::nullopt);
}

// A topic with posts 0..5 and a reader who has read up to 5 is nuked, moved into and scribbled on.
TEST_F(ConfDb, NukeMoveAndScribbleKeepTopicsConsistent) {
  const std::int32_t comm = MakeCommunity("mod");
  const UserKey host = MakeUser("host"), reader = MakeUser("reader");
  auto conf = MakeConference(comm, host);
  Topic t = MakeTopic(*conf, host, comm);
  for (int i = 1; i <= 5; ++i) Post(*conf, t, host, comm, fmt::format("post {}", i));
  ASSERT_TRUE(t.SetLastRead(ctx_, reader, 5));

  // Nuking post 3 of 0..5 closes the gap and pulls the reader back.
  auto three = t.GetPost(ctx_, 3);
  ASSERT_TRUE(three);
  // Nuking 3 of 0..5 leaves 0..4 with TopMessage 4, and the reader's last-read mark drops from 5
  // to 4.
  ASSERT_TRUE(three->Nuke(ctx_, host.uid, comm, ""));
  EXPECT_EQ(Numbers(t.TopicId), Iota(5));
  EXPECT_EQ(HxGetTopic(ctx_, t.TopicId)->TopMessage, 4);
  EXPECT_EQ(*t.GetLastRead(ctx_, reader), 4);
  // Numbers 3 and 4 now hold the former posts 4 and 5.
  auto four = HxGetPostRange(ctx_, t, 3, 4);
  ASSERT_TRUE(four);
  ASSERT_EQ(four->size(), 2u);
  EXPECT_EQ(*(*four)[0].Text(ctx_), "post 4");
  auto texts = HxGetPostTexts(ctx_, *four);
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"post 4", "post 5"}));

  // Moving the last post of a two-post topic leaves post 0 only; the only
  // post can neither be moved out nor nuked.
  Topic pair = MakeTopic(*conf, host, comm);
  PostHeader second = Post(*conf, pair, host, comm, "moving");
  // The target topic's TopMessage is 4, so the moved post becomes 5; both `second` and `t` are
  // updated in place.
  ASSERT_TRUE(second.MoveTo(ctx_, t, host.uid, comm, ""));
  EXPECT_EQ(second.TopicId, t.TopicId);
  EXPECT_EQ(second.Num, 5);
  EXPECT_EQ(t.TopMessage, 5);
  EXPECT_EQ(Numbers(pair.TopicId), Iota(1));
  auto only = HxGetTopic(ctx_, pair.TopicId)->GetPost(ctx_, 0);
  ASSERT_TRUE(only);
  Topic target = t;
  EXPECT_EQ(only->MoveTo(ctx_, target, host.uid, comm, "").error().What(),
            "cannot move the only message out of a conference");
  // The refused nuke leaves the one-post topic still numbered 0.
  EXPECT_FALSE(only->Nuke(ctx_, host.uid, comm, ""));
  EXPECT_EQ(Numbers(pair.TopicId), Iota(1));

  // Another conference's topic is not a target.
  auto elsewhere = MakeConference(comm, host);
  Topic foreign = MakeTopic(*elsewhere, host, comm);
  // `second` stays in `t`, because a topic from another conference is refused.
  EXPECT_EQ(second.MoveTo(ctx_, foreign, host.uid, comm, "").error().What(),
            "target topic must be in the same conference");

  // Scribbling blanks the post for good.
  PostHeader s = Post(*conf, t, reader, comm, "regrettable");
  // The post gets an attachment, publication and hidden state, so the checks below show that
  // scribbling clears each of them.
  ASSERT_TRUE(s.SetAttachment(ctx_, reader.uid, "a", "text/plain", "data", comm, ""));
  ASSERT_TRUE(s.Publish(ctx_, comm, host.uid, ""));
  EXPECT_EQ(s.Publish(ctx_, comm, host.uid, "").error().What(), "post already published");
  ASSERT_TRUE(s.SetHidden(ctx_, host.uid, true, comm, ""));
  ASSERT_TRUE(s.Scribble(ctx_, host.uid, comm, ""));
  auto stored = HxGetPost(ctx_, s.PostId);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->IsScribbled());
  EXPECT_FALSE(stored->Hidden);
  EXPECT_EQ(stored->LineCount, 0);
  EXPECT_EQ(stored->Pseud, "<EM><B>(Scribbled)</B></EM>");
  // The scribbled post has no text row left, so Text reports kErrNoPostData.
  EXPECT_TRUE(stored->Text(ctx_).error().Is(kErrNoPostData));
  EXPECT_FALSE(*stored->IsPublished(ctx_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM postattach WHERE postid = ?", s.PostId), 0);
  // The reloaded header is scribbled, so both calls are refused.
  EXPECT_EQ(stored->Scribble(ctx_, host.uid, comm, "").error().What(), "cannot scribble an already-scribbled post");
  EXPECT_EQ(stored->SetHidden(ctx_, host.uid, true, comm, "").error().What(), "cannot hide or unhide scribbled post");

  EXPECT_EQ(*s.Link(ctx_, comm, "topic"), fmt::format("{}", s.Num));
  EXPECT_EQ(*s.Link(ctx_, comm, "conference"), fmt::format("{}.{}", t.Number, s.Num));
}

TEST_F(ConfDb, DeletedTopicLeavesNoPublishedRowAndThePurgeTakesTheRest) {
  const std::int32_t comm = MakeCommunity("pub");
  const UserKey host = MakeUser("host");
  auto conf = MakeConference(comm, host);
  Topic t = MakeTopic(*conf, host, comm);
  PostHeader p = Post(*conf, t, host, comm);
  ASSERT_TRUE(p.Publish(ctx_, comm, host.uid, ""));
  auto front = HxGetPublishedPosts(ctx_);
  ASSERT_TRUE(front) << front.error().What();
  ASSERT_FALSE(front->posts.empty());
  EXPECT_EQ(front->posts[0].PostId, p.PostId);
  EXPECT_EQ(front->communities[0], comm);

  // Without a pool nothing is purged yet, but the front page is already clean.
  ASSERT_TRUE(t.Delete(ctx_, host.uid, comm, "", nullptr));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM postpublish WHERE postid = ?", p.PostId), 0);
  ASSERT_TRUE(HxGetPublishedPosts(ctx_));
  // Two posts remain, the topic's post 0 and `p`, until the background purge runs.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE topicid = ?", t.TopicId), 2);
  ASSERT_TRUE(backgroundPurgeTopic(ctx_, t.TopicId));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM posts WHERE topicid = ?", t.TopicId), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM postdata WHERE postid = ?", p.PostId), 0);
}

}  // namespace
}  // namespace hx
