/*
 * Table-driven checks of RewritePlaceholders. Rewrite renders a success as the rewritten text,
 * then "|", then the bound values, and a failure as "ERR " plus the message, so each case is a
 * single string comparison.
 */
#include "platform/mysql/sql_text.h"

#include <gtest/gtest.h>

namespace hx::mysql {
namespace {

// The argument vector lives for the whole call, so the pointers in the result are still valid
// while they are printed.
std::string Rewrite(std::string_view sql, std::vector<Arg> args) {
  auto r = RewritePlaceholders(sql, args);
  if (!r) return "ERR " + r.error().What();
  std::string out = r->sql + " |";
  // Int arguments print their number and all others their text, so the cases use only integers.
  for (const Arg* a : r->args) out += " " + (a->kind() == Arg::Kind::Int ? std::to_string(a->int_value()) : a->text());
  return out;
}

TEST(SqlText, ExpandsListsAndNamesOutsideQuotesAndComments) {
  struct Case {
    std::string sql;
    std::vector<Arg> args;
    std::string want;
  };
  // In the named case the bound order follows the placeholders (a, b, a), giving "1 2 1" whatever
  // order the arguments are given in.
  std::vector<Case> cases = {
      {"SELECT a FROM t WHERE id IN (?) AND b = ?", {In(std::vector<int>{1, 2, 3}), 9},
       "SELECT a FROM t WHERE id IN (?,?,?) AND b = ? | 1 2 3 9"},
      {"SELECT a FROM t WHERE id IN (?)", {In(std::vector<int>{})}, "SELECT a FROM t WHERE id IN (NULL) |"},
      {"SELECT '?', \"?\", `?`, ? -- ?\n FROM t # ?\n WHERE /* ? */ x = ?", {In(std::vector<int>{4}), 5},
       "SELECT '?', \"?\", `?`, ? -- ?\n FROM t # ?\n WHERE /* ? */ x = ? | 4 5"},
      {"SELECT 'it''s ?', 'a\\'?' , ?", {In(std::vector<int>{7})}, "SELECT 'it''s ?', 'a\\'?' , ? | 7"},
      {"UPDATE g SET a = :a, b = :b WHERE t = '10:00' AND c = :a",
       {Named("b", 2), Named("a", 1)},
       "UPDATE g SET a = ?, b = ? WHERE t = '10:00' AND c = ? | 1 2 1"},
      {"SELECT ? , ?", {In(std::vector<int>{1})}, "ERR sql: more placeholders than the 1 arguments"},
      {"SELECT ?", {In(std::vector<int>{1}), 2}, "ERR sql: 2 arguments for 1 placeholders"},
      {"SELECT :x", {Named("y", 1)}, "ERR sql: no argument for :x"},
      {"SELECT :x, ?", {Named("x", 1)}, "ERR sql: \"?\" placeholder in a statement with named arguments"},
      {"SELECT ?", {Named("x", 1), 2}, "ERR sql: named and positional arguments can't be mixed"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.sql, c.args), c.want) << c.sql;
}

TEST(SqlText, PlainArgumentsNeedNoRewrite) {
  // Integers, text and NULL bind directly; only a list or a name forces a rewrite.
  std::vector<Arg> plain = {1, "x", std::nullopt};
  EXPECT_FALSE(NeedsRewrite(plain));
  std::vector<Arg> list = {In(std::vector<int>{1})};
  EXPECT_TRUE(NeedsRewrite(list));
}

}  // namespace
}  // namespace hx::mysql
