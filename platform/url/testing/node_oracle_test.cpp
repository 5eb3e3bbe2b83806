#include "platform/url/testing/node_oracle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform::url::testing {
namespace {

// Sets one of the variables that make the oracle's node stop, for the life of the guard.
class StopNode {
 public:
  StopNode(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~StopNode() { ::unsetenv(name_); }

 private:
  const char* name_;
};

std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == text.npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(part) != line.npos) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// A node that exits, or that is stopped, is replaced and the input asked again; each
// replacement names the input the old node was given last. Nothing depends on how fast a node
// answers: a loaded machine may take seconds for each.
TEST(NodeUrlOracle, ANodeThatStopsIsReplacedAndTheInputAskedAgain) {
  struct Row {
    const char* variable;
    const char* why;  // in the report
  };
  for (const Row& row : {Row{"TEP_URL_ORACLE_TEST_QUIT_AFTER", ""},
                         Row{"TEP_URL_ORACLE_TEST_STOP_AFTER", "(it was stopped)"}}) {
    StopNode stop(row.variable, "2");
    std::string why_not;
    auto node = NodeUrlOracle::start(why_not);
    if (!node) GTEST_SKIP() << why_not;
    ::testing::internal::CaptureStderr();
    std::vector<std::optional<std::string>> hrefs;
    bool all_answered = true;
    for (const char* input : {"http://a", "x", "http://c\t", "http://d", "http://e"}) {
      auto answer = node->parse(input);
      all_answered = all_answered && answer.answered;
      hrefs.push_back(answer.href);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(all_answered) << row.variable << "\n" << err;
    EXPECT_EQ(hrefs, (std::vector<std::optional<std::string>>{"http://a/", std::nullopt,
                                                              "http://c/", "http://d/",
                                                              "http://e/"}))
        << row.variable;
    EXPECT_EQ(node->restarts(), 2u) << row.variable << "\n" << err;
    auto reports = lines_with(err, "node stopped answering");
    ASSERT_EQ(reports.size(), 2u) << err;
    EXPECT_NE(reports[0].find(row.why), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("after 2 answers; the input it was given last: \"http://c\t\" "
                              "(hex 687474703a2f2f6309)"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[1].find("the input it was given last: \"http://e\""), std::string::npos)
        << reports[1];
    EXPECT_EQ(lines_with(err, "started a new node").size(), 2u) << err;
  }
}

TEST(NodeUrlOracle, NoAnswerWhenEvenAFreshNodeGivesNone) {
  StopNode stop("TEP_URL_ORACLE_TEST_QUIT_AFTER", "0");
  std::string why_not;
  auto node = NodeUrlOracle::start(why_not);
  if (!node) GTEST_SKIP() << why_not;
  ::testing::internal::CaptureStderr();
  auto answer = node->parse("http://a");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(answer.answered);
  EXPECT_EQ(node->restarts(), 1u);
  EXPECT_EQ(lines_with(err, "the input it was given last: \"http://a\"").size(), 2u) << err;
}

}  // namespace
}  // namespace platform::url::testing
