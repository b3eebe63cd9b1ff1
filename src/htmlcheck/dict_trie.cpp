/*
 * Holds a lower-cased word list in a byte-level prefix tree built on a background thread.
 * LoadTrieDict hands the text to a thread that runs Load under the list's mutex, then sets the
 * loaded flag and wakes all waiters. CheckWord blocks on that condition until loading ends and
 * only then searches the tree. Nodes are packed in one vector, with index 0 as the root and also
 * as the "no node" mark.
 */
#include "htmlcheck/dict_trie.h"

#include "htmlcheck/text_runs.h"
#include "logging.h"
#include "util/strings.h"

namespace hx::htmlcheck {
namespace {

constexpr std::size_t kMaxLine = 65536;

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // A replacement rune consuming one byte means the byte sequence did not decode. A real encoded
    // U+FFFD takes three bytes and is accepted.
    if (r.rune == U'\uFFFD' && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

}  // namespace

// The root must exist before any add or lookup, because index 0 is dereferenced unconditionally.
TrieDictionary::TrieDictionary() : nodes_(1) {}

TrieDictionary::~TrieDictionary() = default;  // the loader thread is joined first

void TrieDictionary::WaitReady() const {
  std::unique_lock lk(mu_);
  loaded_cv_.wait(lk, [&] { return Ready(); });
}

bool TrieDictionary::CheckWord(std::string_view word) const {
  // The word is lowered before the lock, so waiting holds no extra work.
  std::string lowered = LowerWord(word);
  std::unique_lock lk(mu_);
  loaded_cv_.wait(lk, [&] { return Ready(); });
  return Contains(lowered);
}

std::size_t TrieDictionary::Size() const {
  std::lock_guard lk(mu_);
  return count_;
}

void TrieDictionary::AddWord(std::string_view word) {
  std::string lowered = LowerWord(word);
  std::lock_guard lk(mu_);
  AddLowered(lowered);
}

void TrieDictionary::DelWord(std::string_view) {}

void TrieDictionary::Clear() {
  std::lock_guard lk(mu_);
  nodes_.assign(1, Node{});
  count_ = 0;
}

bool TrieDictionary::Contains(std::string_view lowered) const {
  std::uint32_t node = 0;
  for (char ch : lowered) {
    auto b = static_cast<unsigned char>(ch);
    std::uint32_t child = nodes_[node].first_child;
    while (child != 0 && nodes_[child].byte != b) child = nodes_[child].next_sibling;
    if (child == 0) return false;
    node = child;
  }
  // The node != 0 test makes the empty string never found.
  return node != 0 && nodes_[node].terminal;
}

void TrieDictionary::AddLowered(std::string_view lowered) {
  if (lowered.empty()) return;
  std::uint32_t node = 0;
  for (char ch : lowered) {
    auto b = static_cast<unsigned char>(ch);
    std::uint32_t child = nodes_[node].first_child;
    std::uint32_t prev = 0;
    while (child != 0 && nodes_[child].byte != b) {
      prev = child;
      child = nodes_[child].next_sibling;
    }
    if (child == 0) {
      child = static_cast<std::uint32_t>(nodes_.size());
      Node n;
      n.byte = b;
      nodes_.push_back(n);
      // With no earlier sibling, the new node becomes the first child. Otherwise it is linked
      // after the last sibling scanned.
      if (prev == 0) {
        nodes_[node].first_child = child;
      } else {
        nodes_[prev].next_sibling = child;
      }
    }
    node = child;
  }
  nodes_[node].terminal = true;
  ++count_;
}

// The lock is held for the whole load, so AddWord, Clear and Size calls wait until it finishes.
void TrieDictionary::Load(std::string_view bytes, const std::string& name) {
  std::lock_guard lk(mu_);
  std::size_t line_no = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t nl = bytes.find('\n', i);
    if (nl == std::string_view::npos) nl = bytes.size();
    std::string_view line = bytes.substr(i, nl - i);
    i = nl + 1;
    ++line_no;
    // Bad lines are counted in line_no, so the warning's number matches the line's position in the
    // file.
    if (line.size() > kMaxLine || !ValidUtf8(line)) {
      log::Warn("skipping line {} of word list {}: not a word", line_no, name);
      continue;
    }
    std::string_view word = TrimSpace(line);
    if (word.empty()) continue;
    AddLowered(LowerWord(word));
  }
  // The release store pairs with Ready's acquire load, so a waiter that sees true also sees the
  // finished tree.
  loaded_.store(true, std::memory_order_release);
  loaded_cv_.notify_all();
}

std::shared_ptr<TrieDictionary> LoadTrieDict(std::string bytes, std::string name) {
  auto dict = std::make_shared<TrieDictionary>();
  dict->bytes_ = std::move(bytes);
  TrieDictionary* d = dict.get();
  // The raw pointer is safe to use here because the jthread is joined when the dictionary is
  // destroyed. After loading, the text buffer is released.
  dict->loader_ = std::jthread([d, name = std::move(name)] {
    d->Load(d->bytes_, name);
    std::string().swap(d->bytes_);
  });
  return dict;
}

}  // namespace hx::htmlcheck
