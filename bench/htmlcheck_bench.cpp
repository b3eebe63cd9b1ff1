// Throughput of the post text checker ("post-body") on a corpus of realistic
// posts, next to Python's bleach cleaning the same corpus with the same tag
// and attribute rules in the same run, and the time for a megabyte of nested
// brackets of several kinds (which must stay linear).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "htmlcheck/checker.h"
#include "htmlcheck/rewriter.h"
#include "logging.h"

namespace {

// The user-link rewriter is plugged in by the server's start-up code; this
// stand-in knows one name. Without a paren rewriter the checker rejects every
// "(" at once and the bracket cases would never match groups.
class UserLink final : public hx::htmlcheck::Rewriter {
 public:
  // Returns the name the checker knows this rewriter by; Rewrite below is the only other member
  // the checker calls.
  std::string Name() const override { return "userlink"; }
  std::optional<hx::htmlcheck::MarkupData> Rewrite(const hx::htmlcheck::CheckerContext&,
                                                   std::string_view text,
                                                   hx::htmlcheck::RewriterServices&) const override {
    // Only the exact group text "alice" gets markup. Any other text gives std::nullopt. kWords
    // lacks that name, so the corpus groups are never rewritten, and among the bracket inputs only
    // case 9 matches.
    if (text != "alice") return std::nullopt;
    return hx::htmlcheck::MarkupData{"<a href=\"x-userlink:alice\">", "alice", "</a>", false};
  }
};

// Word pool for the corpus. It holds mostly common English words, plus multibyte UTF-8 words, an
// ampersand, numbers with punctuation and a bare '<', so escaping and non-ASCII text are exercised
// along with plain text.
const char* const kWords[] = {
    "the", "of", "and", "to", "in", "is", "that", "it", "was", "for", "on", "are", "with",
    "as", "I", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by",
    "word", "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when",
    "up", "use", "your", "how", "said", "an", "each", "she", "which", "do", "their", "time",
    "if", "will", "way", "about", "many", "then", "them", "write", "would", "like", "so",
    "these", "her", "long", "make", "thing", "see", "him", "two", "has", "look", "more", "day",
    "could", "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over",
    "know", "water", "than", "call", "first", "who", "may", "down", "side", "been", "now",
    "find", "conference", "community", "topic", "posted", "reply", "thanks", "don't", "it's",
    "café", "naïve", "résumé", "AT&T", "2026", "3.5%", "e.g.", "etc.", "well-known", "x<y"};

// Builds 300 posts from a generator with the fixed seed 7, so every run sees identical text. The
// checker and the Python run in main are fed the same vector. Each post has 1–4 paragraphs of 2–7
// sentences of 5–19 words.
std::vector<std::string> MakeCorpus() {
  std::mt19937 rng(7);
  // pick(n) draws uniformly from [0, n-1]; n must be at least 1, which every call below satisfies.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<std::string> posts;
  for (int p = 0; p < 300; ++p) {
    std::string post;
    int paragraphs = 1 + static_cast<int>(pick(4));
    for (int para = 0; para < paragraphs; ++para) {
      int sentences = 2 + static_cast<int>(pick(6));
      for (int s = 0; s < sentences; ++s) {
        int words = 5 + static_cast<int>(pick(15));
        for (int w = 0; w < words; ++w) {
          // r is 0–99, so the branches below take 3% bold, 2% italic, 2% anchors, 1% bare URLs, 2%
          // bracketed words and 90% plain words.
          std::size_t r = pick(100);
          std::string word = kWords[pick(std::size(kWords))];
          if (r < 3) {
            post += "<b>" + word + "</b>";
          } else if (r < 5) {
            post += "<i>" + word + "</i>";
          } else if (r < 7) {
            // The query number 0–998 keeps the anchors from all being the same link.
            post += "<a href=\"http://www.example.com/" + word + "?id=" + std::to_string(pick(999)) +
                    "\">" + word + "</a>";
          } else if (r < 8) {
            post += "http://www.example.org/path/" + word;
          } else if (r < 10) {
            post += "(" + word + ")";
          } else {
            post += word;
          }
          // Puts a space between words but none after the last, so the sentence mark follows the
          // word directly.
          post += w + 1 < words ? " " : "";
        }
        // One sentence in five (pick(5) == 0) ends with "! ", the rest with ". ".
        post += pick(5) == 0 ? "! " : ". ";
      }
      // One paragraph in eight gets one unbroken run of 120 to 219 '=' characters.
      if (pick(8) == 0) post += std::string(120 + pick(100), '=');
      // Paragraphs are split by a blank line, and the last one ends the post with a single
      // newline.
      post += para + 1 < paragraphs ? "\n\n" : "\n";
    }
    posts.push_back(std::move(post));
  }
  return posts;
}

// Byte count that both throughput figures divide by.
std::size_t TotalBytes(const std::vector<std::string>& posts) {
  std::size_t n = 0;
  for (const auto& p : posts) n += p.size();
  return n;
}

std::size_t CheckAll(const std::vector<std::string>& posts) {
  // One checker serves the whole corpus. It is created inside CheckAll, so its creation is part of
  // every timed call.
  auto checker = hx::HxNewHTMLChecker(hx::Context::Background(), "post-body");
  std::size_t out = 0;
  for (const auto& p : posts) {
    (*checker)->Reset();
    (void)(*checker)->Append(p);
    (void)(*checker)->Finish();
    // Summing the output lengths gives a result that depends on every post's check, which the
    // callers pass to DoNotOptimize.
    out += *(*checker)->Length();
  }
  return out;
}

void BM_PostBodyCorpus(benchmark::State& state) {
  // Built once on the first run, before the timed loop.
  static const auto corpus = MakeCorpus();
  for (auto _ : state) benchmark::DoNotOptimize(CheckAll(corpus));
  // Each iteration counts the whole corpus, so the reported rate is input bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TotalBytes(corpus)));
}
BENCHMARK(BM_PostBodyCorpus)->Unit(benchmark::kMillisecond);

// One megabyte of brackets that never close where a tag or group would.
std::string Brackets(int kind) {
  // Equals 1,048,576 bytes. The loops append whole tokens until the target is reached, so a token
  // whose length does not divide it overshoots. For example, "<b>" needs 349,526 copies, or
  // 1,048,578 bytes, while "( " and "<!--" fit exactly.
  const std::size_t n = 1 << 20;
  std::string s;
  switch (kind) {
    case 0: s.assign(n, '('); break;                                     // ((((
    case 1: while (s.size() < n) s += "( "; break;                       // ( ( (
    // Appends 262,144 "( " to reach half the size, then 262,144 ") " to reach the full size, so
    // every opening precedes every closing.
    case 2: while (s.size() < n / 2) s += "( "; while (s.size() < n) s += ") "; break;
    case 3: s.assign(n, '<'); break;                                     // <<<<
    case 4: while (s.size() < n) s += "<a"; break;                       // <a<a<a
    case 5: while (s.size() < n) s += "<!--"; break;                     // <!--<!--
    case 6: while (s.size() < n) s += "<a \""; break;                    // <a "<a "
    case 7: while (s.size() < n) s += "<b>"; break;                      // open tags
    // Opens "<i>" up to half the size, then appends "</b>", a tag that is never opened, for the
    // rest.
    case 8: while (s.size() < n / 2) s += "<i>"; while (s.size() < n) s += "</b>"; break;
    // Every group holds the one text UserLink rewrites, so each group is taken.
    case 9: while (s.size() < n) s += "(alice) "; break;                 // groups taken
    case 10: while (s.size() < n / 2) s += " ("; while (s.size() < n) s += "x)"; break;
    // Each token opens three groups and closes two, so the unclosed depth grows by one every nine
    // bytes.
    case 11: while (s.size() < n) s += " ((x) (y)"; break;               // one never closes
    // A kind outside 0–11 yields an empty string.
    default: break;
  }
  return s;
}

// Labels in the same order as the cases of Brackets, indexed by the same range value, so they must
// stay twelve long to match DenseRange(0, 11).
const char* const kBracketNames[] = {"((((", "( ( (", "( ( ) )", "<<<<", "<a<a<a", "<!--<!--",
                                     "<a \"<a \"", "<b><b>", "<i>..</b></b>", "(alice) (alice)",
                                     " ( (..x)x)", " ((x) (y) ((x) (y)"};

void BM_MegabyteOfBrackets(benchmark::State& state) {
  // The input is built before the timed loop, so only the check is measured.
  std::string input = Brackets(static_cast<int>(state.range(0)));
  state.SetLabel(kBracketNames[state.range(0)]);
  for (auto _ : state) {
    // Each iteration checks the whole megabyte in one call, with the rewriter registered in main.
    auto out = hx::HxCheckText(hx::Context::Background(), "post-body", input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
// Registers one benchmark per bracket kind, from 0 to 11.
BENCHMARK(BM_MegabyteOfBrackets)->DenseRange(0, 11)->Unit(benchmark::kMillisecond);

// bleach with the checker's tag and attribute rules, timing itself.
constexpr const char* kBleachScript = R"PY(
import sys, time, bleach
tags = """abbr acronym b bdo cite code dfn em i kbd q s samp span strike strong sub sup tt u var a
address blockquote br center dd dir div dl dt hr li menu nobr ol p ul wbr big font h1 h2 h3 h4 h5
h6 small img""".split()
attrs = {"a": ["href", "title", "target"], "img": ["src", "alt", "width", "height", "border",
         "align"], "font": ["color", "size", "face"]}
protocols = ["http", "https", "ftp", "mailto", "news", "x-postlink", "x-userlink"]
posts = open(sys.argv[1], encoding="utf-8").read().split("\x00")
total = sum(len(p.encode()) for p in posts)
start = time.perf_counter(); rounds = 0
while True:
    for p in posts:
        bleach.clean(p, tags=tags, attributes=attrs, protocols=protocols, strip_comments=True)
    rounds += 1
    if time.perf_counter() - start > 2.0:
        break
print("%f" % (total * rounds / (time.perf_counter() - start) / 1e6))
)PY";

// Writes the corpus and the script to a scratch directory and runs the script with python3. It
// parses the first output line as megabytes per second and returns 0 if the process cannot be
// started or prints nothing.
double BleachMegabytesPerSecond(const std::vector<std::string>& corpus) {
  std::string dir = "/tmp/hexmoor-htmlcheck-bench";
  std::system(("mkdir -p " + dir).c_str());
  {
    std::ofstream f(dir + "/corpus.txt", std::ios::binary);
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      // Posts are joined by NUL bytes, which the script splits on. Binary mode writes the bytes
      // unchanged, so Python's UTF-8 byte total equals TotalBytes.
      if (i > 0) f << '\0';
      f << corpus[i];
    }
    // The inner scope closes the corpus stream before python3 opens the file, so its contents are
    // flushed by then.
    std::ofstream(dir + "/bleach_bench.py") << kBleachScript;
  }
  std::string cmd = "/usr/bin/python3 " + dir + "/bleach_bench.py " + dir + "/corpus.txt";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char buf[64] = {};
  double mbs = 0;
  // atof turns a missing or non-numeric line into 0.
  if (std::fgets(buf, sizeof buf, p) != nullptr) mbs = std::atof(buf);
  pclose(p);
  std::system(("rm -rf " + dir).c_str());
  return mbs;
}

// Runs CheckAll for at least two seconds of wall-clock time, like the script's loop. It divides
// the bytes by seconds and 1e6, the units the script prints. The do-while guarantees at least one
// pass.
double CheckerMegabytesPerSecond(const std::vector<std::string>& corpus) {
  auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  double secs = 0;
  do {
    benchmark::DoNotOptimize(CheckAll(corpus));
    bytes += TotalBytes(corpus);
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (secs < 2.0);
  return static_cast<double>(bytes) / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  hx::log::SetLevel(hx::log::Level::Warning);
  // Must come before any checker is created. This one registration covers both the benchmark runs
  // and the comparison after them.
  hx::htmlcheck::RegisterRewriter(std::make_shared<UserLink>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The comparison runs after the benchmark library has finished, outside its timing, on a freshly
  // generated but identical corpus.
  const auto corpus = MakeCorpus();
  double ours = CheckerMegabytesPerSecond(corpus);
  double bleach = BleachMegabytesPerSecond(corpus);
  fmt::print("\ncorpus: {} posts, {} bytes\n", corpus.size(), TotalBytes(corpus));
  // Prints the ratio as 0.0 when bleach reported 0, so a missing Python setup does not divide by
  // zero.
  fmt::print("post-body checker: {:.1f} MB/s; bleach.clean: {:.2f} MB/s; ratio {:.1f}x\n", ours,
             bleach, bleach > 0 ? ours / bleach : 0.0);
  return 0;
}
