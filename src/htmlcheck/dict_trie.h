// A word list held in a prefix tree, loaded from text (one word per line) on
// a background thread. Every operation takes the list's own lock; a check made
// while the list is still loading waits for the load to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "htmlcheck/dictionary.h"

namespace hx::htmlcheck {

class TrieDictionary final : public SpellingDictionary {
 public:
  TrieDictionary();
  ~TrieDictionary() override;
  TrieDictionary(const TrieDictionary&) = delete;
  TrieDictionary& operator=(const TrieDictionary&) = delete;

  bool CheckWord(std::string_view word) const override;
  bool Ready() const override { return loaded_.load(std::memory_order_acquire); }
  std::size_t Size() const override;
  // Lower-cases and adds a word.
  void AddWord(std::string_view word);
  // Single words are never removed; accepted and ignored.
  void DelWord(std::string_view word);
  void Clear();

  // Waits until loading has ended.
  void WaitReady() const;

 private:
  friend std::shared_ptr<TrieDictionary> LoadTrieDict(std::string bytes, std::string name);
  void Load(std::string_view bytes, const std::string& name);
  void AddLowered(std::string_view lowered);
  bool Contains(std::string_view lowered) const;

  // Left-child, right-sibling nodes over bytes; node 0 is the root.
  struct Node {
    std::uint32_t first_child = 0;
    std::uint32_t next_sibling = 0;
    unsigned char byte = 0;
    bool terminal = false;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable loaded_cv_;
  std::atomic<bool> loaded_{false};
  std::vector<Node> nodes_;
  std::size_t count_ = 0;
  std::string bytes_;  // the text being loaded (owned when it came from a file)
  std::jthread loader_;
};

// A new, empty dictionary that fills itself from `bytes` on its own thread.
// `name` labels warnings about bad lines. Lines longer than 65,536 bytes or
// not valid UTF-8 are skipped with a warning.
std::shared_ptr<TrieDictionary> LoadTrieDict(std::string bytes, std::string name);

}  // namespace hx::htmlcheck
